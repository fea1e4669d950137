// An ordered list of 8-bit text entries, with its text form (every entry followed by CR LF).
#pragma once

#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "common/line_breaks.h"
#include "common/posix_file.h"  // FileError, which the file methods raise

namespace kelvane {

// Splits a text into entries the way a text list reads its text form back, one piece of input at a
// time, so that input of any size can be read without holding it whole. The breaks are those of
// common/line_breaks.h: an entry ends at a CR, an LF or a NUL; the LF of a CR LF pair belongs to its
// break; a NUL ends the text: nothing after it is read. At the end of the text, characters since the last line break form one more entry.
class TextSplitter {
 public:
  // Feeds the next piece. Calls onEntry(std::string_view) for each entry that the piece completes; the
  // view is valid only during the call. Returns false once a NUL has ended the text; later pieces are
  // ignored.
  template <class OnEntry>
  bool feed(std::string_view piece, OnEntry&& onEntry);

  // Ends the text: delivers the last entry when it has no line break after it.
  template <class OnEntry>
  void finish(OnEntry&& onEntry);

  // True once a NUL has ended the text.
  bool ended() const noexcept { return ended_; }

 private:
  std::string pending_;        // the characters of an entry that began in an earlier piece
  bool skipLf_ = false;        // the last piece ended with a CR that ended an entry
  bool ended_ = false;
  bool pendingOpen_ = false;   // pending_ holds the start of an entry that no break has ended yet
};

class TextList {
 public:
  TextList() = default;
  TextList(std::initializer_list<std::string> entries) : entries_(entries) {}
  explicit TextList(std::vector<std::string> entries) : entries_(std::move(entries)) {}

  int count() const noexcept { return static_cast<int>(entries_.size()); }
  bool empty() const noexcept { return entries_.empty(); }
  const std::vector<std::string>& entries() const noexcept { return entries_; }

  // The entry at index. Raises Error("List index out of bounds (<index>)") when index names none.
  const std::string& at(int index) const;

  void add(std::string entry) { entries_.push_back(std::move(entry)); }

  // Removes the entry at index; an index that names no entry (-1 when nothing is selected) does nothing.
  void remove(int index);

  void clear() noexcept { entries_.clear(); }

  // The whole-entry test: true when an entry equals text character for character, letter case included.
  bool contains(std::string_view text) const noexcept;

  // The text form: every entry followed by CR LF, the last one too; empty for an empty list.
  std::string text() const;

  // The leading entries whose text form takes at most bytes: the list that a settings file of that
  // bound can hold.
  TextList leadingWithin(std::size_t bytes) const;

  // Empties the list and reads text back into it (see TextSplitter).
  void setText(std::string_view text);

  // Loads a settings file (ttls.ini, a --ttls file) and reads it back, as much of it as
  // readSettingsText reads: returns false when the file was longer than kSettingsFileBytes and only
  // its whole lines within the bound less kSettingsFileRoom were read. A file that does not exist,
  // cannot be opened for reading, or that another process holds open for writing raises
  // FileError("Cannot open file <path>") before anything is read, and the list keeps its entries. A
  // read that fails later raises the same error.
  bool loadFromFile(const std::string& path);

  // Creates the file, or empties it, and writes the text form in one write. Raises
  // FileError("Cannot create file <path>") when the file cannot be created and
  // FileError("Stream write error") when the write fails.
  void saveToFile(const std::string& path) const;

  // Sorts in ascending collation order (see collation.h); equal entries end up next to each other.
  void sort();

  bool operator==(const TextList& other) const = default;

 private:
  std::vector<std::string> entries_;
};

// A text list kept in collation order that drops an entry equal to one it holds: of two entries that
// differ only in letter case the first added stays.
class SortedTextList {
 public:
  // Adds entry in order. Returns false, adding nothing, when an equal entry is held already.
  bool add(std::string entry);
  const std::vector<std::string>& entries() const noexcept { return entries_; }
  int count() const noexcept { return static_cast<int>(entries_.size()); }

 private:
  std::vector<std::string> entries_;
};

// ---- implementation of the splitter's templates ----

template <class OnEntry>
bool TextSplitter::feed(std::string_view piece, OnEntry&& onEntry) {
  if (ended_) return false;
  const char* p = piece.data();
  const char* const end = p + piece.size();
  if (skipLf_ && p != end) {
    skipLf_ = false;
    if (*p == '\n') ++p;
  }
  // Up to a NUL the entries end at CR or LF; at the NUL (textEnd, when it is before end) the text ends.
  const char* const textEnd = line_breaks::textEnd(p, end);
  line_breaks::BreakFinder breaks(p, textEnd);
  while (p != end) {
    const char* start = p;
    p = breaks.next(p);
    if (p == end) {
      pending_.append(start, p);
      pendingOpen_ = true;
      break;
    }
    const bool nul = line_breaks::endsText(p);
    if (pendingOpen_) {
      pending_.append(start, p);
      onEntry(std::string_view(pending_));
      pending_.clear();
      pendingOpen_ = false;
    } else if (!nul || p != start) {
      onEntry(std::string_view(start, static_cast<std::size_t>(p - start)));
    }
    if (nul) {
      ended_ = true;
      return false;
    }
    if (line_breaks::mayGoOn(p, end)) {
      // The LF of a CR LF pair may begin the next piece.
      skipLf_ = true;
      break;
    }
    p = line_breaks::afterBreak(p, end);
  }
  return true;
}

template <class OnEntry>
void TextSplitter::finish(OnEntry&& onEntry) {
  if (pendingOpen_ && !pending_.empty()) onEntry(std::string_view(pending_));
  pending_.clear();
  pendingOpen_ = false;
  skipLf_ = false;
}

}  // namespace kelvane
