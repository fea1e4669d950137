// The evidence dialog: the core's detail of one address (watch/report.h), shown as text and bars.
#include "shell/evidence_dialog.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QLabel>
#include <QPainter>
#include <QScrollBar>
#include <QTextBrowser>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>
#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "common/tunables.h"
#include "shell/captions.h"
#include "shell/qt_text.h"
#include "watch/watch_shared.h"

namespace kelvane::shell {

namespace {

// The bars' geometry, as the HTML report draws them: a slot per bar, the tallest bar's height, and the
// room for the figure above and the two label lines below.
constexpr int kSlot = 46;
constexpr int kBarGap = 12;
constexpr int kHeight = 120;
constexpr int kTop = 16;
constexpr int kLeft = 8;
constexpr int kBottom = 34;

// The colours of the HTML report's initial TTLs.
QColor familyColour(unsigned family, QColor other) {
  switch (family) {
    case 32: return QColor(0x7b, 0x87, 0x94);
    case 64: return QColor(0x2f, 0x6f, 0x9f);
    case 128: return QColor(0xc0, 0x63, 0x1c);
    case 255: return QColor(0x8d, 0x6e, 0x00);
    default: return other;
  }
}

// The address's evidence as the core writes its detail, or the sentence that says why there is none.
struct Shown {
  std::optional<kelvane::EvidenceDetail> detail;
  std::string none;
};

Shown readEvidence(const kelvane::WatchShared& watch, const std::string& address) {
  in_addr parsed{};
  if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) return {std::nullopt, address + captions::kNotIpv4};
  const auto evidence = watch.evidenceOf(ntohl(parsed.s_addr));
  if (!evidence) {
    return {std::nullopt, address + captions::kNoEvidence};
  }
  kelvane::ReportRow row;
  row.evidence = *evidence;
  row.verdict = kelvane::judgeAddress(*evidence, std::nullopt);
  row.listed = true;  // it stands in the list that was double-clicked
  return {kelvane::evidenceDetail(row, kelvane::kReviewIntervalMs), {}};
}

QString escaped(const std::string& text) { return toQ(text).toHtmlEscaped(); }

// The verdict, its meaning, the reasons and the table of figures, as rich text.
QString markup(const kelvane::EvidenceDetail& d) {
  QString html = QStringLiteral("<p style=\"font-size:large\"><b>%1</b>: <b>%2</b> (score %3)</p>")
                     .arg(escaped(d.address), escaped(d.verdict), escaped(d.score));
  if (!d.meaning.empty()) html += QStringLiteral("<p>%1</p>").arg(escaped(d.meaning));
  for (const kelvane::Reason& r : d.reasons) {
    html += QStringLiteral("<p><b>%1</b>: %2</p>").arg(escaped(r.word), escaped(r.text));
  }
  html += QStringLiteral("<table cellspacing=\"0\" cellpadding=\"3\">");
  for (const auto& [name, value] : d.figures) {
    html += QStringLiteral("<tr><td><b>%1</b></td><td>%2</td></tr>").arg(escaped(name), escaped(value));
  }
  html += QStringLiteral("</table>");
  return html;
}

}  // namespace

// ---- EvidenceBars ----

EvidenceBars::EvidenceBars(QWidget* parent, QColor otherColour) : QWidget(parent), otherColour_(otherColour) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void EvidenceBars::setBars(std::vector<kelvane::DetailBar> bars) {
  bars_ = std::move(bars);
  updateGeometry();
  update();
}

QSize EvidenceBars::sizeHint() const {
  return {kLeft * 2 + static_cast<int>(bars_.size()) * kSlot, kTop + kHeight + kBottom};
}

QRect EvidenceBars::barRect(std::size_t index) const {
  std::uint64_t most = 1;
  for (const kelvane::DetailBar& b : bars_) most = std::max(most, b.value);
  const kelvane::DetailBar& bar = bars_[index];
  // Every bar that counted something shows, however small beside the tallest.
  const double share = static_cast<double>(bar.value) / static_cast<double>(most);
  const int height = std::max(bar.value > 0 ? 1 : 0, static_cast<int>(std::lround(kHeight * share)));
  return {kLeft + static_cast<int>(index) * kSlot + kBarGap / 2, kTop + kHeight - height, kSlot - kBarGap, height};
}

int EvidenceBars::barAt(QPoint point) const {
  for (std::size_t i = 0; i < bars_.size(); ++i) {
    const QRect slot(kLeft + static_cast<int>(i) * kSlot, 0, kSlot, height());
    if (slot.contains(point)) return static_cast<int>(i);
  }
  return -1;
}

void EvidenceBars::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setPen(QColor(0xd8, 0xdd, 0xe3));
  painter.drawLine(kLeft, kTop + kHeight, kLeft + static_cast<int>(bars_.size()) * kSlot, kTop + kHeight);
  const int line = fontMetrics().height();
  for (std::size_t i = 0; i < bars_.size(); ++i) {
    const kelvane::DetailBar& bar = bars_[i];
    const QRect r = barRect(i);
    painter.fillRect(r, familyColour(bar.family, otherColour_));
    painter.setPen(palette().color(QPalette::WindowText));
    const int x = kLeft + static_cast<int>(i) * kSlot;
    painter.drawText(QRect(x, r.top() - line - 1, kSlot, line), Qt::AlignHCenter | Qt::AlignBottom,
                     QString::number(bar.value));
    painter.drawText(QRect(x, kTop + kHeight + 2, kSlot, line), Qt::AlignHCenter | Qt::AlignTop, toQ(bar.label));
    if (!bar.label2.empty()) {
      painter.drawText(QRect(x, kTop + kHeight + 2 + line, kSlot, line), Qt::AlignHCenter | Qt::AlignTop,
                       toQ(bar.label2));
    }
  }
}

bool EvidenceBars::event(QEvent* event) {
  if (event->type() == QEvent::ToolTip) {
    auto* help = static_cast<QHelpEvent*>(event);
    const int at = barAt(help->pos());
    if (at < 0) {
      QToolTip::hideText();
      event->ignore();
    } else {
      QToolTip::showText(help->globalPos(), toQ(bars_[static_cast<std::size_t>(at)].tip), this);
    }
    return true;
  }
  return QWidget::event(event);
}

// ---- EvidenceDialog ----

EvidenceDialog::EvidenceDialog(QWidget* parent, const kelvane::WatchShared& watch, const std::string& address)
    : QDialog(parent), watch_(watch), address_(address) {
  setObjectName("EvidenceDialog");
  setWindowTitle(toQ(captions::kEvidenceTitle + address));
  auto* layout = new QVBoxLayout(this);
  text_ = new QTextBrowser(this);
  text_->setObjectName("EvidenceText");
  text_->setReadOnly(true);
  text_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  text_->setLineWrapMode(QTextEdit::WidgetWidth);
  layout->addWidget(text_, 1);
  auto* charts = new QHBoxLayout;
  ttls_ = makeChart("EvidenceTtls", QColor(0xb9, 0xc0, 0xc8));
  timeline_ = makeChart("EvidenceTimeline", QColor(0xb3, 0x26, 0x1e));
  charts->addWidget(ttls_.box, 0, Qt::AlignTop);
  charts->addSpacing(24);
  charts->addWidget(timeline_.box, 0, Qt::AlignTop);
  charts->addStretch(1);
  layout->addLayout(charts);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
  refresh();
  resize(760, 600);
}

EvidenceDialog::Chart EvidenceDialog::makeChart(const char* name, QColor otherColour) {
  Chart chart;
  chart.box = new QWidget(this);
  chart.box->setObjectName(name);
  auto* column = new QVBoxLayout(chart.box);
  column->setContentsMargins(0, 0, 0, 0);
  chart.title = new QLabel(chart.box);
  chart.title->setObjectName(QString::fromLatin1(name) + QStringLiteral("Title"));
  chart.empty = new QLabel(chart.box);
  chart.empty->setObjectName(QString::fromLatin1(name) + QStringLiteral("Empty"));
  for (QLabel* label : {chart.title, chart.empty}) {
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  }
  // The title sets the chart's width, so that it stands on one line above a few narrow bars.
  chart.empty->setWordWrap(true);
  QFont bold = chart.title->font();
  bold.setBold(true);
  chart.title->setFont(bold);
  chart.bars = new EvidenceBars(chart.box, otherColour);
  chart.bars->setObjectName(QString::fromLatin1(name) + QStringLiteral("Bars"));
  column->addWidget(chart.title);
  column->addWidget(chart.empty);
  column->addWidget(chart.bars);
  return chart;
}

void EvidenceDialog::showChart(Chart& chart, const kelvane::DetailChart& detail) {
  chart.title->setText(toQ(detail.title));
  chart.empty->setText(toQ(detail.empty));
  chart.empty->setVisible(detail.bars.empty());
  chart.bars->setVisible(!detail.bars.empty());
  chart.bars->setAccessibleName(toQ(detail.title));
  chart.bars->setBars(detail.bars);
}

void EvidenceDialog::refresh() {
  const Shown shown = readEvidence(watch_, address_);
  const QString html = shown.detail ? markup(*shown.detail) : QStringLiteral("<p>%1</p>").arg(escaped(shown.none));
  if (html != shown_) {
    // The reader keeps their place: the text changes under the scroll bar, not the scroll bar.
    const int at = text_->verticalScrollBar()->value();
    text_->setHtml(html);
    text_->verticalScrollBar()->setValue(at);
    shown_ = html;
  }
  ttls_.box->setVisible(shown.detail.has_value());
  timeline_.box->setVisible(shown.detail.has_value());
  if (!shown.detail) return;
  showChart(ttls_, shown.detail->ttls);
  showChart(timeline_, shown.detail->timeline);
}

QString EvidenceDialog::text() const { return text_->toPlainText(); }

void openEvidenceDialog(QWidget* parent, const kelvane::WatchShared& watch, const std::string& address,
                        const QTimer& reviews) {
  auto* dialog = new EvidenceDialog(parent, watch, address);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  QObject::connect(&reviews, &QTimer::timeout, dialog, &EvidenceDialog::refresh);
  dialog->show();
}

}  // namespace kelvane::shell
