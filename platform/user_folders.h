// The per-user folders both programs share: the data folder that holds the
// event log and the print templates, and the log's default names.
#pragma once

#include <string>

namespace platform {

// $XDG_DATA_HOME/dossar when XDG_DATA_HOME is an absolute path, else
// $HOME/.local/share/dossar (/tmp/.local/share/dossar without a HOME).
std::string user_data_folder();
// The folder the event log goes to when the settings name none.
std::string default_log_folder();
// "ds%.2d%.2d%d.log" with day, month and four-digit year.
std::string daily_log_name(int day, int month, int year);

}  // namespace platform
