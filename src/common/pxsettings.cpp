/*
 * Creates the process's one settings object on first use.
 */
#include "common/pxsettings.h"

#include <thread>

TPXGlobalSettings& TPXGlobalSettings::Instance()
{
    static TPXGlobalSettings settings;
    return settings;
}

TPXGlobalSettings::TPXGlobalSettings()
{
    const unsigned cores = std::thread::hardware_concurrency();
    processorCores_ = cores > 0 ? int32_t(cores) : 1;
}

void TPXGlobalSettings::ResetToDefaults()
{
    // Assigning only the base part restores every value but keeps the counted processor cores.
    static_cast<TPXSettingsValues&>(*this) = TPXSettingsValues{};
}
