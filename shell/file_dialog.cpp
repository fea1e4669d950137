// The window's file dialogs over QFileDialog, and their test script.
#include "shell/file_dialog.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QMessageBox>
#include <QTreeView>

#include <algorithm>

#include "shell/captions.h"

namespace kelvane::shell {
namespace {

// Not owned: the script's constructor sets it and its destructor resets it. Null means that
// execute shows the real dialog.
FileDialogScript* script = nullptr;

// Qt's dialog with the confirmation rules of FileDialog added to its accept.
class CheckingFileDialog : public QFileDialog {
 public:
  using QFileDialog::QFileDialog;

 protected:
  void accept() override {
    const QStringList files = selectedFiles();
    if (files.isEmpty()) return;
    const QString name = files.first();
    switch (checkChosenName(name)) {
      case NameCheck::kAccept:
      case NameCheck::kIsFolder:  // Qt's own accept opens the folder
        QFileDialog::accept();
        return;
      case NameCheck::kFolderMissing:
        QMessageBox::warning(this, windowTitle(), QString::fromLatin1(captions::kPathMissing).arg(name));
        return;
      case NameCheck::kAskCreate:
        if (QMessageBox::question(this, windowTitle(), QString::fromLatin1(captions::kCreateFile).arg(name),
                                  QMessageBox::Yes | QMessageBox::No,
                                  QMessageBox::Yes) == QMessageBox::Yes) {
          QFileDialog::accept();
        }
        return;
    }
  }
};

// Qt sizes the details view's columns for about 26 letters of name and a few of the rest, whatever
// the folder holds and however wide the font draws: once a folder is read, each column grows to show
// its texts whole, the name as far as the other columns leave room.
void fitColumns(QFileDialog& dialog) {
  auto* view = dialog.findChild<QTreeView*>(QStringLiteral("treeView"));
  auto* model = dialog.findChild<QFileSystemModel*>();
  if (view == nullptr || model == nullptr) return;
  QObject::connect(model, &QFileSystemModel::directoryLoaded, view, [view] {
    // sizeHintForColumn is public in QAbstractItemView, protected in QTreeView.
    QAbstractItemView* const items = view;
    int others = 0;
    for (int c = 1; c < view->header()->count(); ++c) {
      if (view->isColumnHidden(c)) continue;
      if (view->columnWidth(c) < items->sizeHintForColumn(c)) view->setColumnWidth(c, items->sizeHintForColumn(c));
      others += view->columnWidth(c);
    }
    const int now = view->columnWidth(0);
    const int wanted = items->sizeHintForColumn(0);
    if (wanted > now) view->setColumnWidth(0, std::max(now, std::min(wanted, view->viewport()->width() - others)));
  });
}

}  // namespace

NameCheck checkChosenName(const QString& name) {
  const QFileInfo info(name);
  if (info.isDir()) return NameCheck::kIsFolder;
  if (info.exists()) return NameCheck::kAccept;
  if (!info.absoluteDir().exists()) return NameCheck::kFolderMissing;
  return NameCheck::kAskCreate;
}

FileDialog::FileDialog(Mode mode, QString title, std::vector<FileFilter> filters)
    : mode_(mode), title_(std::move(title)), filters_(std::move(filters)) {}

// Keeps the order of filters_, so that entry i here is filters_[i]; execute relies on this when it
// restores and reads back the selection.
QStringList FileDialog::qtNameFilters() const {
  QStringList out;
  for (const FileFilter& f : filters_) {
    // Qt would take "*.*" literally and hide names without a dot, such as README.
    const QString pattern = f.pattern == QLatin1String("*.*") ? QStringLiteral("*") : f.pattern;
    out << QStringLiteral("%1 (%2)").arg(f.caption, pattern);
  }
  return out;
}

std::optional<std::string> FileDialog::execute(QWidget* parent) {
  if (script) {
    script->runs_.push_back({title_, lastName_, lastFilter_});
    while (!script->answers_.empty()) {
      FileDialogScript::Answer answer = script->answers_.front();
      script->answers_.pop_front();
      if (answer.kind == FileDialogScript::Answer::kCancel) return std::nullopt;
      if (answer.kind != FileDialogScript::Answer::kName) continue;  // a create answer nobody asked for
      bool accepted = false;
      switch (checkChosenName(answer.name)) {
        case NameCheck::kAccept:
          accepted = true;
          break;
        case NameCheck::kAskCreate: {
          script->createQuestions_.push_back(answer.name);
          if (!script->answers_.empty() &&
              script->answers_.front().kind == FileDialogScript::Answer::kCreate) {
            accepted = script->answers_.front().yes;
            script->answers_.pop_front();
          }
          break;
        }
        case NameCheck::kFolderMissing:
        case NameCheck::kIsFolder:
          break;
      }
      if (accepted) {
        lastName_ = answer.name;
        if (answer.filter >= 0 && answer.filter < static_cast<int>(filters_.size())) {
          lastFilter_ = answer.filter;
        }
        return QFile::encodeName(answer.name).toStdString();
      }
    }
    return std::nullopt;
  }

  CheckingFileDialog dialog(parent, title_);
  dialog.setObjectName(mode_ == Mode::kOpen ? QStringLiteral("Open") : QStringLiteral("Save"));
  // Qt's own widgets, so that the rules above apply on every desktop.
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  dialog.setOption(QFileDialog::DontConfirmOverwrite, true);
  dialog.setOption(QFileDialog::HideNameFilterDetails, true);
  dialog.setAcceptMode(mode_ == Mode::kOpen ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setSizeGripEnabled(true);
  const QStringList nameFilters = qtNameFilters();
  dialog.setNameFilters(nameFilters);
  if (lastFilter_ >= 0 && lastFilter_ < nameFilters.size()) dialog.selectNameFilter(nameFilters[lastFilter_]);
  if (!lastName_.isEmpty()) dialog.selectFile(lastName_);
  fitColumns(dialog);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  const QStringList files = dialog.selectedFiles();
  if (files.isEmpty()) return std::nullopt;
  lastName_ = files.first();
  // With the patterns hidden, Qt may report the filter by its caption alone.
  const QString selected = dialog.selectedNameFilter();
  for (int i = 0; i < static_cast<int>(filters_.size()); ++i) {
    if (selected == nameFilters[i] || selected == filters_[i].caption) lastFilter_ = i;
  }
  return QFile::encodeName(lastName_).toStdString();
}

FileDialogScript::FileDialogScript() { script = this; }
FileDialogScript::~FileDialogScript() { script = nullptr; }

// decodeName reverses the encodeName in execute, so a test gives and receives names as bytes.
void FileDialogScript::answerName(const std::string& name, int filter) {
  Answer a{Answer::kName, QFile::decodeName(QByteArray::fromStdString(name)), filter, false};
  answers_.push_back(a);
}

void FileDialogScript::answerCancel() { answers_.push_back({Answer::kCancel, {}, -1, false}); }

void FileDialogScript::answerCreate(bool yes) { answers_.push_back({Answer::kCreate, {}, -1, yes}); }

}  // namespace kelvane::shell
