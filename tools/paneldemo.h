// The control panel part of the main job.
#pragma once

#include <filesystem>

// Installs the control panel program (and its path under DriverSetupKey, as
// the installer writes it), starts it as the ASIO driver does (no command
// line: the panel opens), lets it settle, rests the pointer on its
// notification-area icon and saves a picture of the screen as a PNG file
// (the panel, the taskbar, the icon with its tip), then right-clicks the
// icon, saves a second picture with its menu open (MenuPictureFor) and ends
// the program through the menu's exit item. True when the panel and the
// menu opened and the program ended.
bool RunControlPanel(const std::filesystem::path& moduleFile, const std::filesystem::path& picture);
// The second picture's file: the first's name with "-menu" before its extension.
std::filesystem::path MenuPictureFor(const std::filesystem::path& picture);
