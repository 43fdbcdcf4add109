// A notification area for the tests of the tray: it takes the icon when
// `host` is set and counts what was asked of it.
#pragma once

#include <QIcon>
#include <QRect>
#include <QString>
#include <functional>

#include "dossar/shell/tray_icon.h"

namespace dossar {

class FakeTrayIcon : public ITrayIcon {
 public:
  bool available() const override { return host; }
  bool add(const QIcon& icon, const QString& tip) override {
    ++adds;
    tooltip = tip;
    icon_null = icon.isNull();
    return host;
  }
  void remove() override {
    ++removes;
    if (onRemove) onRemove();
  }
  QRect geometry() const override { return place; }

  bool host = true;
  int adds = 0;
  int removes = 0;
  QString tooltip;
  bool icon_null = true;
  QRect place;
  std::function<void()> onRemove;
};

}  // namespace dossar
