// The main window's start-up sequence, close guard and shutdown sequence.
#include <QGuiApplication>
#include <QScreen>

#include <exception>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/ini_file.h"
#include "common/integer_text.h"
#include "common/messages.h"
#include "common/settings_text.h"
#include "common/tunables.h"
#include "shell/message_box.h"
#include "shell/qt_text.h"
#include "shell/tform1.h"
#include "shell/window_frame.h"

namespace {

const char* const kConfigFile = "config.ini";
const char* const kTtlsFile = "ttls.ini";

// Defaults of the settings that "config.ini" may lack.
constexpr bool kDefaultSwitch = true;
constexpr std::int32_t kDefaultLimitIndex = 0;  // the entry "1", kDefaultLogLimitText

// Half the screen minus half the window, each half truncated on its own: the centred place.
int centred(int screen, int window) { return screen / 2 - window / 2; }

QSize primaryScreenSize() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  return screen ? screen->geometry().size() : QSize(0, 0);
}

}  // namespace

void TForm1::FormShow() {
  // The socket library needs no start on this system.
  AdapterIPs.clear();
  listAdapters();
  chooseFirstAdapter();

  IniFile = std::make_unique<kelvane::IniFile>(settingsDirectory() + kConfigFile);
  // The position is that of the frame's outer corner, and each default centres the outer size: the
  // frame is asked for before the window is first mapped, so it appears where it belongs. A manager
  // that cannot tell its frame in advance has the window put right once the frame is drawn, a default
  // then centred on the outer size as drawn.
  const std::optional<std::string> storedLeft = IniFile->readString("Pos", "Left");
  const std::optional<std::string> storedTop = IniFile->readString("Pos", "Top");
  const QSize screen = primaryScreenSize();
  const auto cornerFor = [storedLeft, storedTop, screen](QSize outer) {
    return QPoint(kelvane::readIntegerText(storedLeft.value_or(""), centred(screen.width(), outer.width())),
                  kelvane::readIntegerText(storedTop.value_or(""), centred(screen.height(), outer.height())));
  };
  const QMargins frame = kelvane::shell::expectedFrameMargins(*this);
  kelvane::shell::placeFrame(*this, cornerFor(size().grownBy(frame)), frame);
  kelvane::shell::keepFrameAt(*this, cornerFor);

  CheckBox1->setChecked(IniFile->readBool("NAT", "TCP", kDefaultSwitch));
  CheckBox2->setChecked(IniFile->readBool("NAT", "UDP", kDefaultSwitch));
  ComboBox1->setEditText(kelvane::shell::toQ(
      kelvane::integerText(IniFile->readInteger("NAT", "TTL", kelvane::kDefaultNatLimit))));
  const int limitIndex = IniFile->readInteger("Web", "Limit", kDefaultLimitIndex);
  // An index that names no entry leaves none chosen.
  ComboBox3->setCurrentIndex(limitIndex >= 0 && limitIndex < ComboBox3->count() ? limitIndex : -1);

  // A file longer than the bound of a settings file is read up to it, and said so once the window is
  // up (queued, so that a termination signal closes the box as it closes any other).
  std::string cut;
  const auto sayCut = [&cut](std::string sentence) { cut += (cut.empty() ? "" : "\n\n") + sentence; };
  if (kelvane::settingsFileCut(IniFile->path())) {
    sayCut(kelvane::msg::format(kelvane::msg::kConfigFileCut, IniFile->path(), kelvane::kSettingsFileBytes,
                                kelvane::kSettingsFileBytes - kelvane::kSettingsFileRoom));
  }
  try {
    kelvane::TextList ttls;
    if (!ttls.loadFromFile(settingsDirectory() + kTtlsFile)) {
      sayCut(kelvane::msg::format(kelvane::msg::kTtlsFileCut, settingsDirectory() + kTtlsFile,
                                  kelvane::kSettingsFileBytes, kelvane::kSettingsFileBytes - kelvane::kSettingsFileRoom,
                                  kelvane::kSettingsFileBytes));
    }
    setGoodTtls(ttls);
  } catch (const kelvane::Error&) {
    // A missing or unreadable file leaves the built-in good TTLs.
  }
  if (!cut.empty()) reportLater(std::move(cut));

  setStatus(kelvane::msg::kNatScanOff);
  if (!arguments().empty() && arguments().front() == "-start") Button1Click();
}

void TForm1::FormCloseQuery(bool& CanClose) {
  // "Enable" is unavailable exactly while the traffic watch is on.
  CanClose = Button1->isEnabled();
  if (!CanClose) {
    kelvane::shell::showMessage(this, kelvane::shell::BoxKind::kPlain,
                                kelvane::shell::toQ(kelvane::msg::kDisableNatScanFirst));
  }
}

void TForm1::FormDestroy() {
  if (!IniFile) return;  // the start-up sequence never ran
  // Every file is written whatever failed before it, so that a read-only "config.ini" does not cost
  // the good-TTL list; the first failure is then raised, once.
  std::exception_ptr firstFailure;
  auto attempt = [&firstFailure](auto&& write) {
    try {
      write();
    } catch (const kelvane::Error&) {
      if (!firstFailure) firstFailure = std::current_exception();
    }
  };
  // Where the frame was at the close: once closed, a manager may have taken its frame away.
  const QPoint corner = frameCornerAtClose_.value_or(kelvane::shell::frameCorner(*this));
  attempt([&] { IniFile->writeInteger("Pos", "Left", corner.x()); });
  attempt([&] { IniFile->writeInteger("Pos", "Top", corner.y()); });
  attempt([&] { IniFile->writeString("NAT", "TTL", kelvane::shell::fromQ(ComboBox1->currentText())); });
  attempt([&] { IniFile->writeInteger("Web", "Limit", ComboBox3->currentIndex()); });
  attempt([&] { IniFile->writeBool("NAT", "TCP", CheckBox1->isChecked()); });
  attempt([&] { IniFile->writeBool("NAT", "UDP", CheckBox2->isChecked()); });
  try {
    // Saved within the bound that the next start reads.
    goodTtls().leadingWithin(kelvane::kSettingsFileBytes).saveToFile(settingsDirectory() + kTtlsFile);
  } catch (const kelvane::Error&) {
    // A good-TTL list that cannot be saved is given up without a word.
  }
  AdapterIPs.clear();
  attempt([&] { IniFile->flush(); });
  IniFile.reset();
  // The socket library needs no stop on this system.
  if (firstFailure) std::rethrow_exception(firstFailure);
}
