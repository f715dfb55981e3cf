// Log levels of the two plugins. A plugin writes a line of severity s only when its level
// is at most s; the host may set the levels from outside.
#pragma once

extern "C" {
extern int PluginMatchingEngineSimulatorPLUGIN_LOG_LEVEL;
extern int PluginBacktestPLUGIN_LOG_LEVEL;
}
