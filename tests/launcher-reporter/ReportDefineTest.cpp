// The report vocabulary's meta-object: the key names that reports carry.
#include "Report/ReportDefine.h"

#include <QMetaEnum>

#include <gtest/gtest.h>

namespace {

// The loop checks the enumerations in the order they are declared, so swapping two of them fails
// here even when their keys stay the same.
TEST(ReportDefineTest, MetaObjectListsTheThreeEnumerations) {
  const QMetaObject& meta = ReportDefine::staticMetaObject;
  EXPECT_STREQ(meta.className(), "ReportDefine");
  // The offset is taken off because enumeratorCount() also counts inherited enumerations. A wrong
  // count stops the test here, before the loop asks for three entries.
  ASSERT_EQ(meta.enumeratorCount() - meta.enumeratorOffset(), 3);
  const struct {
    const char* name;
    int keys;
  } expected[] = {{"ReportActionType", 148}, {"ReportLogLevel", 5}, {"ReportDownloadFunction", 3}};
  for (int i = 0; i < 3; ++i) {
    const QMetaEnum e = meta.enumerator(meta.enumeratorOffset() + i);
    EXPECT_STREQ(e.name(), expected[i].name);
    EXPECT_EQ(e.keyCount(), expected[i].keys);
    EXPECT_FALSE(e.isFlag());
    EXPECT_FALSE(e.isScoped());
    // Requiring value k at position k means the keys run from 0 without holes: with 148 keys the
    // last value is 147.
    for (int k = 0; k < e.keyCount(); ++k) EXPECT_EQ(e.value(k), k) << e.name() << " has a gap at " << k;
  }
}

// The pairs 147 and 148, and 0 and -1, stand on both sides of the valid range. An unknown value or
// enumeration name gives an empty text instead of a failure.
TEST(ReportDefineTest, ValuesTurnIntoTheirKeys) {
  const struct {
    const char* enumName;
    int value;
    const char* key;
  } cases[] = {
      {"ReportActionType", 0, "INSTALL_HOME_OPEN"},
      {"ReportActionType", 9, "LAUNCHER_ZIP_CHECK_START"},
      {"ReportActionType", 53, "WEB_UNDEFINED_DATA"},
      {"ReportActionType", 99, "LAUNCHER_PATCH_DOWNLOAD_FINISH"},
      {"ReportActionType", 116, "LAUNCHER_DOWNLOAD_RANGEERROR_RETRY"},
      {"ReportActionType", 125, "LAUNCHER_SHELL_SUCCESS"},
      {"ReportActionType", 139, "LAUNCHER_HOME_STOP"},
      {"ReportActionType", 147, "CHUNK_ERROR"},
      {"ReportActionType", 148, ""},
      {"ReportActionType", -1, ""},
      {"ReportLogLevel", ReportDefine::Info, "Info"},
      {"ReportLogLevel", ReportDefine::Warn, "Warn"},
      {"ReportLogLevel", ReportDefine::Error, "Error"},
      {"ReportLogLevel", ReportDefine::Fatal, "Fatal"},
      {"ReportLogLevel", 5, ""},
      {"ReportDownloadFunction", ReportDefine::pre, "pre"},
      {"ReportDownloadFunction", ReportDefine::pre_regular, "pre_regular"},
      {"ReportDownloadFunction", ReportDefine::normal, "normal"},
      {"NoSuchEnum", 0, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ReportDefine::KeyName(c.enumName, c.value).toStdString(), c.key) << c.enumName << " " << c.value;
  // Pinning the numbers themselves catches a key inserted in the middle, which would shift all the
  // later ones.
  EXPECT_EQ(ReportDefine::LAUNCHER_SHELL_SUCCESS, 125);
  EXPECT_EQ(ReportDefine::CHUNK_ERROR, 147);
}

}  // namespace
