#include "printing/print_document.h"

#include <QAbstractTextDocumentLayout>
#include <QPainter>
#include <QPrinter>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "printing/stamp_data.h"

namespace vtpagina {
namespace {

// Gap between the stamp and the text, in device units.
constexpr int kStampGap = 20;

// The part of the laid-out text that one page shows, in document units.
struct Slice {
  qreal top = 0, bottom = 0;
};

struct Layout {
  QRect first_rect;  // where the text stands on the first page, device units
  QRect text_rect;   // on every later page
  QRect stamp_rect;  // empty unless a signature list
  std::unique_ptr<QTextDocument> doc;
  std::vector<Slice> slices;  // one a page
};

// An indent from another module may be anything; the text keeps at least a
// quarter of each dimension so the layout always makes progress.
int clamp_indent(int32_t v, int extent) { return std::clamp<int>(v, 0, extent * 3 / 8); }

// Cuts the text into pages between lines, so no line is split by a page edge.
// The first page may be shorter (the stamp stands above its text); a line
// taller than a whole page still gets a page of its own.
std::vector<Slice> paginate(const QTextDocument& doc, qreal first_height, qreal height) {
  // The layout runs lazily: asking for the size finishes it, or the blocks
  // past the first screenful would have no lines yet.
  doc.documentLayout()->documentSize();
  std::vector<Slice> slices;
  qreal room = first_height;
  std::optional<Slice> page;
  for (QTextBlock b = doc.begin(); b.isValid(); b = b.next()) {
    const QTextLayout* layout = b.layout();
    const qreal block_top = layout->position().y();
    for (int i = 0; i < layout->lineCount(); ++i) {
      const QTextLine line = layout->lineAt(i);
      const qreal top = block_top + line.y();
      const qreal bottom = top + line.height();
      if (page && bottom - page->top <= room) {
        page->bottom = bottom;
        continue;
      }
      if (page) {
        slices.push_back(*page);
        room = height;
      } else if (bottom - top > room && room < height) {
        // Not even one line below the stamp: the first page keeps the stamp alone.
        slices.push_back(Slice{top, top});
        room = height;
      }
      page = Slice{top, bottom};
    }
  }
  if (page) slices.push_back(*page);
  if (slices.empty()) slices.push_back(Slice{});
  return slices;
}

Layout make_layout(const PrintSpec& spec, QPrinter& printer) {
  Layout l;
  const QRect page = printer.pageLayout().paintRectPixels(printer.resolution());
  const int w = page.width();
  const int h = page.height();
  const int left = clamp_indent(spec.indents.left, w);
  const int right = clamp_indent(spec.indents.right, w);
  const int top = clamp_indent(spec.indents.top, h);
  const int bottom = clamp_indent(spec.indents.bottom, h);
  l.text_rect = QRect(QPoint(left, top), QPoint(w - right - 1, h - bottom - 1));
  l.first_rect = l.text_rect;
  if (spec.signature_list) {
    // The stamp stands on the first page only; the list goes on over as many
    // pages as it needs.
    const QImage& img = stamp_image();
    const int sw = img.width() * 3 / 2;
    const int sh = img.height() * 3 / 2;
    l.stamp_rect = QRect(left, top, sw, sh);
    l.first_rect.setTop(std::min(l.text_rect.bottom(), top + sh + kStampGap));
  }
  l.doc = std::make_unique<QTextDocument>();
  l.doc->documentLayout()->setPaintDevice(&printer);
  l.doc->setDocumentMargin(0);
  l.doc->setDefaultFont(font_from_record(spec.font));
  QString plain = spec.text;
  plain.remove(QLatin1Char('\r'));
  l.doc->setPlainText(plain);
  // Laid out as one long page, then cut between lines.
  l.doc->setTextWidth(l.text_rect.width());
  l.slices = paginate(*l.doc, std::max(0, l.first_rect.height()), l.text_rect.height());
  return l;
}

}  // namespace

const QImage& stamp_image() {
  static const QImage image = [] {
    QImage img;
    img.loadFromData(kStamp1001Png, static_cast<int>(kStamp1001PngSize), "PNG");
    return img;
  }();
  return image;
}

QFont font_from_record(const PrintFontRecord& record) {
  const std::size_t len = strnlen(record.lfFaceName, sizeof record.lfFaceName);
  QFont font(QString::fromUtf8(record.lfFaceName, static_cast<qsizetype>(len)));
  // Heights are tenths of a point; zero or a negative (cell) height falls
  // back to the record's default of 12 points.
  const int tenths = record.lfHeight > 0 ? record.lfHeight : 120;
  font.setPointSizeF(std::clamp(tenths, 10, 10000) / 10.0);
  font.setStyleHint(QFont::Monospace);
  if (record.lfWeight > 0) font.setWeight(static_cast<QFont::Weight>(std::clamp<int>(record.lfWeight, 1, 1000)));
  font.setItalic(record.lfItalic != 0);
  font.setUnderline(record.lfUnderline != 0);
  font.setStrikeOut(record.lfStrikeOut != 0);
  return font;
}

int count_pages(const PrintSpec& spec, QPrinter& printer) {
  return static_cast<int>(make_layout(spec, printer).slices.size());
}

int paint_job(const PrintSpec& spec, QPrinter& printer) {
  Layout l = make_layout(spec, printer);
  QPainter painter;
  if (!painter.begin(&printer)) return 0;
  const int pages = static_cast<int>(l.slices.size());
  for (int i = 0; i < pages; ++i) {
    if (i > 0 && !printer.newPage()) return 0;
    const Slice& s = l.slices[static_cast<std::size_t>(i)];
    const QRect& area = i == 0 ? l.first_rect : l.text_rect;
    if (i == 0 && !l.stamp_rect.isEmpty()) painter.drawImage(l.stamp_rect, stamp_image());
    if (s.bottom <= s.top) continue;
    painter.save();
    painter.translate(area.left(), area.top() - s.top);
    const QRectF shown(0, s.top, area.width(), s.bottom - s.top);
    painter.setClipRect(shown);
    QAbstractTextDocumentLayout::PaintContext ctx;
    // The layout draws every line that touches its clip: a line that only
    // touches the edge belongs to the neighbouring page and is left out.
    ctx.clip = shown.adjusted(0, 0.5, 0, -0.5);
    ctx.palette.setColor(QPalette::Text, Qt::black);
    l.doc->documentLayout()->draw(&painter, ctx);
    painter.restore();
  }
  return painter.end() ? pages : 0;
}

}  // namespace vtpagina
