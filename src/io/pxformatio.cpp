/*
 * Keeps the format handlers in a mutex-guarded map keyed by file type. Setting a type again
 * overwrites its value in place, and lookups return a pointer to the stored value, which std::map
 * keeps valid across inserts of other types.
 */
#include "io/pxformatio.h"

#include <map>
#include <mutex>

namespace {
struct HandlerTable {
    std::mutex mutex;
    std::map<int32_t, TPXFormatHandlers> entries;
};
HandlerTable& Table()
{
    static HandlerTable table;  // built on first use, so static initialisers elsewhere may fill it
    return table;
}
}  // namespace

bool PXSetFormatHandlers(int32_t fileType, const TPXFormatHandlers& handlers)
{
    auto& t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.entries[fileType] = handlers;
    return true;
}

const TPXFormatHandlers* PXGetFormatHandlers(int32_t fileType)
{
    auto& t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    const auto it = t.entries.find(fileType);
    return it == t.entries.end() ? nullptr : &it->second;
}
