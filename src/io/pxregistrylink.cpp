#include "io/pxregistrylink.h"

#include <mutex>

namespace {
struct LinkHolder {
    std::mutex mutex;
    TPXRegistryLink link;
};
LinkHolder& Holder()
{
    static LinkHolder holder;  // built on first use, so static initialisers elsewhere may fill it
    return holder;
}
}  // namespace

void PXSetRegistryLink(const TPXRegistryLink& link)
{
    auto& h = Holder();
    std::lock_guard<std::mutex> lock(h.mutex);
    h.link = link;
}

TPXRegistryLink PXGetRegistryLink()
{
    auto& h = Holder();
    std::lock_guard<std::mutex> lock(h.mutex);
    return h.link;
}
