// Log levels of both plugins, exported so the host can read and set them.
extern "C" {
int PluginMatchingEngineSimulatorPLUGIN_LOG_LEVEL = 1;
int PluginBacktestPLUGIN_LOG_LEVEL = 1;
}
