// The text list: entries, text form, files and sorting.
#include "common/text_list.h"

#include <fcntl.h>

#include <algorithm>

#include "common/collation.h"
#include "common/error.h"
#include "common/messages.h"
#include "common/posix_file.h"
#include "common/settings_text.h"

namespace kelvane {

const std::string& TextList::at(int index) const {
  // The sign is tested before the cast at the return, which would turn -1 into a huge index.
  if (index < 0 || index >= count()) throw Error(msg::format(msg::kListIndexOutOfBounds, index));
  return entries_[static_cast<std::size_t>(index)];
}

void TextList::remove(int index) {
  if (index < 0 || index >= count()) return;
  entries_.erase(entries_.begin() + index);
}

bool TextList::contains(std::string_view text) const noexcept {
  return std::find(entries_.begin(), entries_.end(), text) != entries_.end();
}

std::string TextList::text() const {
  std::size_t size = 0;
  // The 2 is the CR LF after each entry: "a" and "bc" reserve 3 + 4 = 7 bytes, exactly what the
  // loop below appends.
  for (const auto& e : entries_) size += e.size() + 2;
  std::string out;
  out.reserve(size);
  for (const auto& e : entries_) {
    out += e;
    out += "\r\n";
  }
  return out;
}

void TextList::setText(std::string_view text) {
  // The old entries go first, so text must not be a view into one of them. "a\r\n\r\nb" reads back
  // as "a", "" and "b".
  entries_.clear();
  TextSplitter splitter;
  auto add = [this](std::string_view entry) { entries_.emplace_back(entry); };
  splitter.feed(text, add);
  splitter.finish(add);
}

bool TextList::loadFromFile(const std::string& path) {
  const FileDescriptor fd = openDenyingWriters(path);
  SettingsText content;
  const IoResult read = readSettingsText(fd.get(), content);
  if (!read.ok()) {
    throw FileError(msg::format(msg::kCannotOpenFile, path), path, FileCause{FileStep::kRead, read.error});
  }
  // Reached only after a good read, so a failed one leaves the old entries in place.
  setText(content.text);
  return !content.cut;
}

TextList TextList::leadingWithin(std::size_t bytes) const {
  std::vector<std::string> leading;
  std::size_t size = 0;
  for (const std::string& entry : entries_) {
    size += entry.size() + 2;
    // Stops at the first entry that does not fit, even if a later one would: with 6 bytes, "a" (3)
    // stays and "bc" (7 in all) ends the list.
    if (size > bytes) break;
    leading.push_back(entry);
  }
  return TextList(std::move(leading));
}

void TextList::saveToFile(const std::string& path) const {
  // O_TRUNC empties an existing file here, so a write that fails later has already lost the old
  // content.
  OpenResult opened = openFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!opened) throw FileError(msg::format(msg::kCannotCreateFile, path), path, opened.cause);
  const IoResult written = writeAll(opened.fd.get(), text());
  // Closed by hand because close can report an error too; a write error is raised ahead of it.
  const int closeError = opened.fd.close();
  const std::string writeError(msg::kStreamWriteError);
  if (!written.ok()) throw FileError(writeError, path, FileCause{FileStep::kWrite, written.error});
  if (closeError != 0) throw FileError(writeError, path, FileCause{FileStep::kClose, closeError});
}

void TextList::sort() {
  std::sort(entries_.begin(), entries_.end(), CollationLess{});
}

bool SortedTextList::add(std::string entry) {
  // The first entry that does not sort before the new one: an equal entry can only be here, and
  // otherwise this is where the new one belongs.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), entry, CollationLess{});
  if (it != entries_.end() && collate(*it, entry) == 0) return false;
  entries_.insert(it, std::move(entry));
  return true;
}

}  // namespace kelvane
