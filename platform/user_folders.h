// The per-user folders both programs share: the user's home, the data folder
// that holds the event log and the print templates, and the log's default
// names.
#pragma once

#include <string>

namespace platform {

// The user's home folder: $HOME when it is an absolute path, else the home
// of the effective user's passwd entry when that is an absolute path. Empty
// when neither is: a start without a HOME (a service, a cron job, `env -i`)
// must not fall back to a folder that another local user could have made
// first, and a relative path would land wherever the program was started.
std::string user_home_folder();

// The base folders of the user's settings and data: $XDG_CONFIG_HOME and
// $XDG_DATA_HOME when absolute, else <user_home_folder()>/.config and
// <user_home_folder()>/.local/share; empty when there is no home folder.
std::string user_config_home();
std::string user_data_home();

// $XDG_DATA_HOME/dossar when XDG_DATA_HOME is an absolute path, else
// <user_home_folder()>/.local/share/dossar. Empty when there is no home
// folder: the program then has no data folder (nothing is written there).
std::string user_data_folder();
// The folder the event log goes to when the settings name none
// (user_data_folder() + "/Log"); empty when there is no data folder.
std::string default_log_folder();
// "ds%.2d%.2d%d.log" with day, month and four-digit year.
std::string daily_log_name(int day, int month, int year);

}  // namespace platform
