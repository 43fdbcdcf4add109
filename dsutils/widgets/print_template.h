// The template "Печать" of the protocol window fills: the one chosen in
// "Общие настройки" (Property\Log "Shablon"), else the stamp template the
// package installs, so a fresh installation prints without a setting.
#pragma once

#include <QString>

namespace dsutils::widgets {

// The stamp template that goes with the programs of `programFolder` (the
// bin/ folder): <prefix>/share/dossar/templates/stamp.txt of the installed
// tree, and the same place of the build tree, where the build copies it;
// empty when it is not there.
QString ShippedStampTemplate(const QString& programFolder);

// `stored` when it names a template, else the shipped stamp template of
// `programFolder`; empty when there is neither.
QString PrintTemplate(const QString& stored, const QString& programFolder);
// The same for the running program.
QString PrintTemplate(const QString& stored);

}  // namespace dsutils::widgets
