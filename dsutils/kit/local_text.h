// Text that the toolkit hands over in the local code page (names and
// e-mail addresses of certificates), as the windows show it.
#pragma once

#include <QByteArray>
#include <QString>
#include <string_view>

#include "platform/codepage/codepage.h"

namespace dsutils::widgets {

inline QString local_text(const QByteArray& text) {
  return QString::fromStdString(platform::ansi_to_utf8(std::string_view(text.constData(), text.size())));
}

}  // namespace dsutils::widgets
