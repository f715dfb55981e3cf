/*
 * Reads optional on/off switches from the user's config dictionary into the extra settings of the
 * stock and XBond engines, and maps matchingMode between 2 and 6. Both getters first validate the
 * dictionary through configDictionary. They then copy only keys that are present and not null, so
 * absent keys keep the structure's defaults. getExtraConfig also checks some switches against the
 * engine's dataType and latency. convertConfig and revertConfig undo each other for dataTypes
 * other than 1.
 */
#include "SimulatorConfig.h"

#include "Dictionary.h"
#include "Exceptions.h"

namespace qrn {
namespace MatchingEnginePlugin {

namespace {

// Throws unless config is a non-null dictionary with string keys and double values; the returned
// pointer borrows from config and is valid only while config lives.
const Dictionary* configDictionary(const ConstantSP& config) {
    if (config.isNull() || !config->isDictionary())
        throw IllegalArgumentException("createMatchEngine", "config must be a dictionary");
    const Dictionary* dict = static_cast<const Dictionary*>(config.get());
    if (dict->getKeyType() != DT_STRING || dict->getValueType() != DT_DOUBLE)
        throw IllegalArgumentException("createMatchEngine", "The config dictionary must be <STRING, double>");
    return dict;
}

// A key is present when its member is not null; its value is read as a Bool.
bool readKey(const Dictionary* dict, const char* key, bool& value) {
    ConstantSP member = dict->getMember(std::string(key));
    if (member.isNull() || member->isNull()) return false;
    // Any nonzero double counts as true, so -1 and 0.5 both read as true.
    value = member->getDouble() != 0;
    return true;
}

}  // namespace

ExtraType::MESExtraConfig getExtraConfig(const EngineArgument& argument, const ConstantSP& config) {
    const Dictionary* dict = configDictionary(config);
    ExtraType::MESExtraConfig extra;
    const Config& c = argument.config;
    bool value = false;
    // value is shared across keys and only meaningful when readKey returned true, which is why
    // each use sits inside its own check.
    if (readKey(dict, "outputSeqNum", value)) extra.outputSeqNum = value;
    if (readKey(dict, "mutualTrigger", value)) {
        extra.mutualTrigger = value;
        // These checks run only when the key is given and its value is true. For example, dataType
        // 2 with mutualTrigger 1 throws, while mutualTrigger 0 is stored as false without error.
        if (value && c.dataType > 1)
            throw RuntimeException("mutualTrigger only supports stock tick and stock snapshot.");
        if (value && c.latency == NO_LATENCY_MODEL)
            throw IllegalArgumentException("createMatchEngine", "mutualTrigger cannot be set to true when latency is -1.");
    }
    if (readKey(dict, "immediateOrderConfirmation", value)) {
        // Unlike mutualTrigger, this check fires whenever the key is present, even with a false
        // value; only dataTypes 0, 1 and 3 pass.
        if (c.dataType != 0 && c.dataType != 1 && c.dataType != 3)
            throw RuntimeException(
                "immediateOrderConfirmation only supports stock tick, stock snapshot, and XBond snapshot.");
        extra.immediateOrderConfirmation = value;
    }
    return extra;
}

// No cross-checks are made here; the three XBond switches are copied as given.
XBondExtraConfig getXBondExtraConfig(const ConstantSP& config) {
    const Dictionary* dict = configDictionary(config);
    XBondExtraConfig xbond;
    bool value = false;
    if (readKey(dict, "immediateOrderConfirmation", value)) xbond.immediateOrderConfirmation = value;
    if (readKey(dict, "immediateCancel", value)) xbond.immediateCancel = value;
    if (readKey(dict, "tradeInLots", value)) xbond.tradeInLots = value;
    return xbond;
}

void convertConfig(Config& config) {
    // Mode 2 becomes 6 for every dataType except 1; revertConfig turns it back, so convert
    // followed by revert restores 2.
    if (config.matchingMode == 2 && config.dataType != 1) config.matchingMode = 6;
}

void revertConfig(Config& config) {
    if (config.matchingMode == 6 && config.dataType != 1) config.matchingMode = 2;
}

}  // namespace MatchingEnginePlugin
}  // namespace qrn
