/*
 * ScreenUser acts and checks through the XScreen it holds: window lookups build on its windows and
 * geometry queries, the input methods run xdotool on that screen, and the waiting checks poll with
 * QTest::qWaitFor, which keeps processing events between tries. StartedPrograms owns a QProcess
 * for each program it started and ends them newest first.
 */
#include "tests/support/screen_user.h"

#include <QtCore/qtestsupport_core.h>

#include <QProcess>
#include <QStringList>
#include <algorithm>
#include <string>
#include <vector>

namespace test_support {

// Windows whose geometry cannot be read are skipped, and any 50 pixels wide or less never wins; of
// two windows 40x600 and 200x100, the second is taken even though the first is larger.
std::optional<ScreenWindow> ScreenUser::window(const QString& title) const {
  std::optional<ScreenWindow> best;
  for (unsigned long id : screen_.windows(title)) {
    const std::optional<std::vector<int>> g = screen_.geometry(id);
    if (!g) continue;
    const QRect r((*g)[0], (*g)[1], (*g)[2], (*g)[3]);
    if (r.width() > 50 && (!best || r.width() * r.height() > best->rect.width() * best->rect.height()))
      best = ScreenWindow{id, r};
  }
  return best;
}

std::optional<ScreenWindow> ScreenUser::waitWindow(const QString& title, int ms) const {
  std::optional<ScreenWindow> found;
  // The lambda keeps the last lookup in `found`, so the window is returned without another query.
  if (!QTest::qWaitFor([&] { return (found = window(title)).has_value(); }, ms)) return std::nullopt;
  return found;
}

bool ScreenUser::waitGone(const QString& title, int ms) const {
  return QTest::qWaitFor([&] { return !window(title).has_value(); }, ms);
}

void ScreenUser::click(QPoint at) const {
  QString ignored;
  screen_.run(QStringLiteral("xdotool"),
              {QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y()), QStringLiteral("click"),
               QStringLiteral("1")},
              &ignored);
}

void ScreenUser::key(const QString& key) const {
  QString ignored;
  screen_.run(QStringLiteral("xdotool"), {QStringLiteral("key"), key}, &ignored);
}

void ScreenUser::type(const QString& text) const {
  QString ignored;
  screen_.run(QStringLiteral("xdotool"),
              {QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("15"), text}, &ignored);
}

::testing::AssertionResult ScreenUser::stackedAbove(const ScreenWindow& upper, const ScreenWindow& lower) const {
  const std::vector<unsigned long> order = screen_.stacking();
  const auto u = std::find(order.begin(), order.end(), upper.id);
  const auto l = std::find(order.begin(), order.end(), lower.id);
  std::string list;
  for (unsigned long id : order) list += " " + std::to_string(id);
  if (u == order.end() || l == order.end())
    return ::testing::AssertionFailure() << "not managed: " << upper.id << " / " << lower.id << " in" << list;
  // stacking() lists bottom to top, so an `upper` earlier in the list lies below `lower`; the
  // xprop dumps of both go into the failure.
  if (u < l) {
    QString a, b;
    screen_.run(QStringLiteral("xprop"), {QStringLiteral("-id"), QString::number(upper.id)}, &a);
    screen_.run(QStringLiteral("xprop"), {QStringLiteral("-id"), QString::number(lower.id)}, &b);
    return ::testing::AssertionFailure() << upper.id << " is below " << lower.id << " in" << list << "\n"
                                         << a.toStdString() << "\n----\n"
                                         << b.toStdString();
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult ScreenUser::comesAbove(const ScreenWindow& upper, const ScreenWindow& lower) const {
  // Polls for up to 10 s, and on time-out checks once more so the failure carries that check's
  // message.
  if (QTest::qWaitFor([&] { return static_cast<bool>(stackedAbove(upper, lower)); }, 10000))
    return ::testing::AssertionSuccess();
  return stackedAbove(upper, lower);
}

bool ScreenUser::focused(const ScreenWindow& w, int ms) const {
  return QTest::qWaitFor([&] { return screen_.focused() == w.id; }, ms);
}

bool ScreenUser::killed(const ScreenWindow& w, const QString& title) const {
  QString ignored;
  screen_.run(QStringLiteral("xkill"), {QStringLiteral("-id"), QString::number(w.id)}, &ignored);
  // waitGone waits its default 30 s for the last window with that title to disappear.
  return waitGone(title);
}

QProcess* StartedPrograms::start(const QString& program, const QStringList& args, const QProcessEnvironment& env,
                                 bool merged) {
  auto p = std::make_unique<QProcess>();
  p->setProcessEnvironment(env);
  p->setProgram(program);
  p->setArguments(args);
  p->setStandardInputFile(QProcess::nullDevice());
  if (merged) p->setProcessChannelMode(QProcess::MergedChannels);
  p->start();
  // A process that does not start is destroyed here along with `p`, so endAll never sees it.
  if (!p->waitForStarted(5000)) {
    ADD_FAILURE() << "cannot start " << program.toStdString();
    return nullptr;
  }
  processes_.push_back(std::move(p));
  return processes_.back().get();
}

void StartedPrograms::endAll() {
  for (auto it = processes_.rbegin(); it != processes_.rend(); ++it) {
    QProcess* p = it->get();
    if (p->state() == QProcess::NotRunning) continue;
    // terminate() asks first; kill() follows only after 3 s without an end, and clear() destroys
    // the handles once all are ended.
    p->terminate();
    if (!p->waitForFinished(3000)) {
      p->kill();
      p->waitForFinished(3000);
    }
  }
  processes_.clear();
}

}  // namespace test_support
