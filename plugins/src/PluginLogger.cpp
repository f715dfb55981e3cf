// Log levels of both plugins, exported so the host can read and set them.
#include "Logger.h"

extern "C" {
// Taken once from the host logger when the module loads.
int PluginMatchingEngineSimulatorPLUGIN_LOG_LEVEL = static_cast<int>(qrn::log_inst.getLogLevel());
int PluginBacktestPLUGIN_LOG_LEVEL = static_cast<int>(qrn::log_inst.getLogLevel());
}
