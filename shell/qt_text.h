// Conversions between the core's 8-bit texts and Qt's strings.
#pragma once

#include <QByteArray>
#include <QString>

#include <string>
#include <string_view>

namespace kelvane::shell {

// The core's texts are bytes; they are shown as UTF-8, the encoding of a Debian desktop. A byte sequence
// that is no UTF-8 shows replacement characters, so lists keep their entries' bytes beside the display
// text (see tform1.cpp) and never read them back from what is shown.
inline QString toQ(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

inline std::string fromQ(const QString& text) {
  const QByteArray bytes = text.toUtf8();
  return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

}  // namespace kelvane::shell
