/*
 * Checks the paths derived from the running module, the mapping of drive paths, the module state
 * of each thread, and the assert, trace and prompt hooks. Overrides, environment values, the base
 * state and handlers outlive a single test, so the tests put them back before they end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "platform/Diagnostics.h"
#include "platform/Module.h"

using namespace platform;

namespace {

// Cuts at the last dot only if it lies behind the last separator: "/opt/x.y/Kestro.exe" loses
// ".exe", but "/opt/x.y/Kestro" stays whole.
std::string WithoutExtension(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  const size_t dot = path.rfind('.');
  return dot != std::string::npos && (slash == std::string::npos || dot > slash) ? path.substr(0, dot) : path;
}

}  // namespace

TEST(Module, HelpPathIsTheModulePathWithHlpInPlaceOfItsExtension) {
  const std::string module = ModuleFilePath();
  ASSERT_FALSE(module.empty());
  EXPECT_NE(module.find("kestro_test_platform"), std::string::npos) << module;
#ifdef _WIN32
  EXPECT_NE(module.find(':'), std::string::npos) << "a full path: " << module;
#else
  EXPECT_EQ(module.front(), '/') << module;
#endif
  EXPECT_EQ(HelpFilePath(), WithoutExtension(module) + ".HLP");

  // The dot in the directory name would expose an override that was processed instead of being
  // returned as given.
  SetHelpFilePathOverride("/opt/x.y/Kestro.HLP");
  EXPECT_EQ(HelpFilePath(), "/opt/x.y/Kestro.HLP");
  SetHelpFilePathOverride("");
  EXPECT_EQ(HelpFilePath(), WithoutExtension(module) + ".HLP");
}

TEST(Module, DrivePaths) {
#ifdef _WIN32
  for (const char* p : {"c://ostrelAV.log", "C:\\Quorvel.txt", "relative\\x"}) EXPECT_EQ(MapDrivePath(p), p);
#else
  ASSERT_EQ(::setenv("KESTRO_DRIVE_C", "/srv/drive/", 1), 0);
  // The drive letter matches in either case, separators after the colon shrink to one slash, and
  // backslashes become slashes. The root's trailing slash is not doubled, and a bare "c:" drops
  // it. Paths on d: or without a drive come back unchanged.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"c://ostrelAV.log", "/srv/drive/ostrelAV.log"},
      {"c:\\QuorvelErrLog.txt", "/srv/drive/QuorvelErrLog.txt"},
      {"C:\\Dir\\Quorvel.txt", "/srv/drive/Dir/Quorvel.txt"},
      {"c:name", "/srv/drive/name"},
      {"c:", "/srv/drive"},
      {"d:\\x", "d:\\x"},
      {"/var/log/x", "/var/log/x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MapDrivePath(c.in), c.out) << c.in;

  ASSERT_EQ(::unsetenv("KESTRO_DRIVE_C"), 0);
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset, so both cases expect the file under /tmp.
  const std::string root = tmp && *tmp ? tmp : "/tmp";
  EXPECT_EQ(MapDrivePath("c://ostrelAV.log"), root + "/ostrelAV.log");
#endif
}

TEST(Module, ModuleStateSwitchesPerThreadAndNests) {
  EXPECT_TRUE(CurrentStateHasApp()) << "the base state has the host's application object by default";
  // Makes the base state differ from the library state, so that each switch below can be seen.
  SetBaseStateHasApp(false);
  EXPECT_FALSE(CurrentStateHasApp());
  {
    ScopedModuleState library;
    EXPECT_TRUE(CurrentStateHasApp());
    // Starts as true, so false can only have come from the other thread.
    bool other = true;
    std::thread([&] { other = CurrentStateHasApp(); }).join();
    EXPECT_FALSE(other) << "another thread still sees the base state";
    {
      // Each scope returns to the state that surrounded it, so the answers run false, true, false,
      // true, false.
      ScopedModuleState none(false);
      EXPECT_FALSE(CurrentStateHasApp());
    }
    EXPECT_TRUE(CurrentStateHasApp());
  }
  EXPECT_FALSE(CurrentStateHasApp());
  SetBaseStateHasApp(true);
}

TEST(Diagnostics, AssertReportGoesToItsHandlerOrElseToTheTrace) {
  std::string caption, text, traced;
  // Appends, so the checks hold whether the report arrives in one piece or several.
  SetTraceSink([&](const std::string& s) { traced += s; });
  ReportAssert("pelk/Channel.cpp", 120, 3);
  EXPECT_NE(traced.find("ASSERT"), std::string::npos);
  EXPECT_NE(traced.find("file: pelk/Channel.cpp\r\nline: 120\r\nerror: 3\r\n"), std::string::npos);

  traced.clear();
  SetAssertHandler([&](const std::string& c, const std::string& t) {
    caption = c;
    text = t;
  });
  ReportAssert("a.cpp", 1, -2);
  EXPECT_EQ(caption, "ASSERT");
  EXPECT_EQ(text, "file: a.cpp\r\nline: 1\r\nerror: -2\r\n");
  EXPECT_TRUE(traced.empty());
  // The handlers hold references to this test's locals and must be gone before it returns.
  SetAssertHandler(nullptr);
  SetTraceSink(nullptr);
}

TEST(Diagnostics, PromptAsksTheInstalledHandler) {
  std::string asked;
  SetPromptHandler([&](const std::string& text, const std::string& caption) {
    asked = caption + "|" + text;
    return PromptAnswer::Cancel;
  });
  // The call passes No and the handler answers Cancel, so the result must come from the handler.
  EXPECT_EQ(AskYesNoCancel("Resume?", "Kestro", PromptAnswer::No), PromptAnswer::Cancel);
  EXPECT_EQ(asked, "Kestro|Resume?");
  SetPromptHandler(nullptr);
}
