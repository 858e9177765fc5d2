// The control panel part of the main job.
#pragma once

#include <filesystem>

// Installs the control panel program (and its path under DriverSetupKey, as
// the installer writes it), starts it as the ASIO driver does (no command
// line: the panel opens), lets it settle, saves a picture of the screen as
// a PNG file and ends the program through its exit command. True when the
// panel opened and the program ended.
bool RunControlPanel(const std::filesystem::path& moduleFile, const std::filesystem::path& picture);
