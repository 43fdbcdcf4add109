#include "platform/file_dialog/qt_translation.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>
#include <cstring>

namespace platform {

namespace {

// The marks of the translators among the application's children: the library
// and a program that also links this code each have their own copy of this
// function, and the application must still get them only once.
const QString kCatalogueName = QStringLiteral("dossar-qt-ru");
const QString kWordsName = QStringLiteral("dossar-button-words");

// The system's own words on Qt's standard buttons (its own boxes' "OK"
// included, which Qt's catalogue leaves in Latin letters), also when the
// catalogue is missing. Asked before the catalogue (installed after it).
class ButtonWords : public QTranslator {
 public:
  using QTranslator::QTranslator;
  bool isEmpty() const override { return false; }
  QString translate(const char* context, const char* sourceText, const char* /*disambiguation*/,
                    int /*n*/) const override {
    if (context == nullptr || sourceText == nullptr || std::strcmp(context, "QPlatformTheme") != 0) return {};
    static const struct {
      const char* source;
      const char* word;
    } words[] = {{"OK", "ОК"}, {"&Yes", "&Да"}, {"&No", "&Нет"}, {"Cancel", "Отмена"}, {"Retry", "Повтор"}};
    for (const auto& w : words) {
      if (std::strcmp(sourceText, w.source) == 0) return QString::fromUtf8(w.word);
    }
    return {};
  }
};

}  // namespace

bool InstallQtTranslation() {
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr) return false;
  bool catalogue = app->findChild<QTranslator*>(kCatalogueName, Qt::FindDirectChildrenOnly) != nullptr;
  bool loadedNow = false;
  if (!catalogue) {
    auto* translator = new QTranslator(app);
    translator->setObjectName(kCatalogueName);
    // "qt_ru" is the catalogue that pulls in those of the modules (qtbase_ru).
    catalogue = translator->load(QStringLiteral("qt_ru"), QLibraryInfo::path(QLibraryInfo::TranslationsPath));
    if (catalogue) {
      QCoreApplication::installTranslator(translator);
      loadedNow = true;
    } else {
      delete translator;
    }
  }
  QTranslator* words = app->findChild<QTranslator*>(kWordsName, Qt::FindDirectChildrenOnly);
  if (words == nullptr) {
    words = new ButtonWords(app);
    words->setObjectName(kWordsName);
    QCoreApplication::installTranslator(words);
  } else if (loadedNow) {
    // The last installed is asked first: the words stay in front of a
    // catalogue that came late.
    QCoreApplication::removeTranslator(words);
    QCoreApplication::installTranslator(words);
  }
  return catalogue;
}

}  // namespace platform
