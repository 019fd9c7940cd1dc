/*
 * Builds the list of folders searched for ICC profiles. XDG_DATA_HOME comes first, then two
 * folders under HOME, then three fixed system folders. An unset or empty variable drops only its
 * own entries.
 */
#include "platform/pxcolorprofiles.h"

#include <cstdlib>

std::vector<std::string> PXColorProfileFolders()
{
    std::vector<std::string> folders;
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data)
        folders.push_back(std::string(data) + "/icc");
    if (const char* home = std::getenv("HOME"); home && *home) {
        folders.push_back(std::string(home) + "/.local/share/icc");
        folders.push_back(std::string(home) + "/.color/icc");
    }
    folders.push_back("/usr/local/share/color/icc");
    folders.push_back("/usr/share/color/icc");
    folders.push_back("/var/lib/color/icc");
    return folders;
}
