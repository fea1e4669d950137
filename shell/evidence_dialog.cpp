// The evidence dialog: the report's text form of one address, read-only.
#include "shell/evidence_dialog.h"

#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QPlainTextEdit>
#include <QVBoxLayout>
#include <arpa/inet.h>

#include "watch/report.h"
#include "watch/watch_shared.h"

namespace kelvane::shell {

namespace {

// Turns one address into report text and shows it in a read-only window. The constructor runs
// evidenceText once, so the text is a snapshot that later captures do not change. An address that
// does not parse, or has no evidence, yields a one-line explanation in place of the report row.
std::string evidenceText(const kelvane::WatchShared& watch, const std::string& address) {
  in_addr parsed{};
  if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) return address + ": not an IPv4 address";
  const auto evidence = watch.evidenceOf(ntohl(parsed.s_addr));
  if (!evidence) return address + ": no evidence; an earlier capture listed it, the last one saw nothing of it";
  ReportRow row;
  row.evidence = *evidence;
  row.verdict = judgeAddress(*evidence, std::nullopt);
  row.listed = true;  // it stands in the list that was double-clicked
  return reportRow(row, ReportFormat::kText);
}

}  // namespace

EvidenceDialog::EvidenceDialog(QWidget* parent, const kelvane::WatchShared& watch, const std::string& address)
    : QDialog(parent) {
  setObjectName("EvidenceDialog");
  setWindowTitle(QString::fromStdString("Evidence: " + address));
  auto* layout = new QVBoxLayout(this);
  text_ = new QPlainTextEdit(this);
  text_->setObjectName("EvidenceText");
  text_->setReadOnly(true);
  text_->setLineWrapMode(QPlainTextEdit::NoWrap);
  text_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  text_->setPlainText(QString::fromStdString(evidenceText(watch, address)));
  layout->addWidget(text_);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
  // The Close button has the reject role, so a click on it emits rejected, not accepted.
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
  resize(640, 320);
}

QString EvidenceDialog::text() const { return text_->toPlainText(); }

// Returns at once. The dialog frees itself on closing, or goes with parent if that is destroyed
// first, so no caller has to keep the pointer.
void openEvidenceDialog(QWidget* parent, const kelvane::WatchShared& watch, const std::string& address) {
  auto* dialog = new EvidenceDialog(parent, watch, address);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->show();
}

}  // namespace kelvane::shell
