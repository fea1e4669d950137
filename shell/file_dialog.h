// The window's two file dialogs over Qt's file dialog, with a script that stands in for the person
// who answers them in tests.
#pragma once

#include <QString>
#include <QStringList>

#include <deque>
#include <optional>
#include <string>
#include <vector>

class QWidget;

namespace kelvane::shell {

// One choice of a dialog's filter: the text shown and the pattern it stands for.
struct FileFilter {
  QString caption;  // "All files"
  QString pattern;  // "*.*"
};

// What the dialog does with a name that the user confirms.
enum class NameCheck {
  kAccept,         // an existing file: taken as it stands
  kAskCreate,      // no such file in an existing folder: taken only if the user agrees to create it
  kFolderMissing,  // the folder does not exist: refused, the dialog stays open
  kIsFolder,       // a folder: the dialog opens it and stays open
};

// Judges a confirmed name. Looks at the file system only; creates nothing.
NameCheck checkChosenName(const QString& name);

// A modal file dialog for opening or saving. The folder and the file must exist; the name of a file that
// does not exist is accepted only after the dialog asks whether to create it (the dialog creates
// nothing). No default extension; no question before an existing file is chosen. It remembers the name
// and the filter chosen last, for as long as it exists, and proposes them at the next run.
class FileDialog {
 public:
  enum class Mode { kOpen, kSave };

  FileDialog(Mode mode, QString title, std::vector<FileFilter> filters);

  // Runs the dialog. Returns the chosen name exactly as given (as bytes), or nullopt when cancelled.
  std::optional<std::string> execute(QWidget* parent);

  Mode mode() const noexcept { return mode_; }
  const QString& title() const noexcept { return title_; }
  const std::vector<FileFilter>& filters() const noexcept { return filters_; }
  // The name chosen last, empty before the first choice.
  const QString& lastName() const noexcept { return lastName_; }
  // The index of the filter chosen last; 0 at first.
  int lastFilter() const noexcept { return lastFilter_; }

  // The filters as Qt's file dialog takes them, e.g. "All files (*)"; "*.*" stands for every file, as
  // the dialogs of the desktop this window follows treat it.
  QStringList qtNameFilters() const;

 private:
  Mode mode_;
  QString title_;
  std::vector<FileFilter> filters_;
  QString lastName_;
  int lastFilter_ = 0;
};

// For tests: while one exists, every FileDialog takes its answers from this script instead of showing
// itself, and records what it proposed. One at a time; user-interface thread only. An answer's name goes
// through checkChosenName exactly as a name confirmed in the real dialog: a refused name leaves the dialog
// "open" for the next answer; kAskCreate takes the next create answer (no answer counts as "no").
// When the answers run out, the dialog is cancelled.
class FileDialogScript {
 public:
  struct Run {
    QString title;
    QString proposedName;  // the name the dialog proposed (its last choice)
    int proposedFilter;    // the filter it proposed
  };

  FileDialogScript();
  ~FileDialogScript();
  FileDialogScript(const FileDialogScript&) = delete;
  FileDialogScript& operator=(const FileDialogScript&) = delete;

  // The user gives name and confirms it, with filter chosen (-1: the proposed filter left as it is).
  void answerName(const std::string& name, int filter = -1);
  void answerCancel();
  // The answer to the next question whether to create a file.
  void answerCreate(bool yes);

  const std::vector<Run>& runs() const noexcept { return runs_; }
  // The names that the create question was asked about, in order.
  const std::vector<QString>& createQuestions() const noexcept { return createQuestions_; }
  // Answers not used yet.
  std::size_t pending() const noexcept { return answers_.size(); }

 private:
  friend class FileDialog;
  struct Answer {
    enum Kind { kName, kCancel, kCreate } kind;
    QString name;
    int filter = -1;
    bool yes = false;
  };
  std::deque<Answer> answers_;
  std::vector<Run> runs_;
  std::vector<QString> createQuestions_;
};

}  // namespace kelvane::shell
