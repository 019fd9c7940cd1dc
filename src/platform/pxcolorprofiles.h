// Where this machine keeps colour profiles (ICC files).
#pragma once

#include <string>
#include <vector>

// Folders to search for ICC profiles, most specific first (the user's own before the system's).
std::vector<std::string> PXColorProfileFolders();
