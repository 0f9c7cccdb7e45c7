#include "dblib/password_protection.h"

#include "common/activity_log.h"

#include "dblib/data_source.h"
#include "support/scoped.h"
#include "support/temp_dir.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

class PasswordProtection : public ::testing::Test {
  protected:
    TempDir etc;
    ScopedEnvironment sysconf{"TYX_SYSCONFDIR", etc.path().c_str()};
    ScopedEnvironment key{"TYX_SECRET_KEY", nullptr};
};

TEST_F(PasswordProtection, RoundTripsAndCreatesAPrivateKeyFile) {
    EXPECT_EQ(secretKeyPath(), etc.file("secret.key"));
    ASSERT_FALSE(std::filesystem::exists(secretKeyPath()));

    std::string stored;
    ASSERT_TRUE(protectPassword("tyx-Пароль 1", stored));
    EXPECT_TRUE(stored.starts_with(protectedPasswordPrefix));
    EXPECT_EQ(stored.find("tyx"), std::string::npos);
    EXPECT_EQ(unprotectPassword(stored), "tyx-Пароль 1");

    struct stat st {};
    ASSERT_EQ(::stat(secretKeyPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);

    // The same key serves the next value; two protections of one password differ (new nonce).
    std::string again;
    ASSERT_TRUE(protectPassword("tyx-Пароль 1", again));
    EXPECT_NE(again, stored);
    EXPECT_EQ(unprotectPassword(again), "tyx-Пароль 1");
    std::string empty;
    ASSERT_TRUE(protectPassword("", empty));
    EXPECT_EQ(unprotectPassword(empty), "");
}

TEST_F(PasswordProtection, WhatCannotBeUnprotectedIsThePlainPassword) {
    std::string stored;
    ASSERT_TRUE(protectPassword("secret", stored));
    std::string tampered = stored;
    char& inCiphertext = tampered[protectedPasswordPrefix.size() + 40];
    inCiphertext = inCiphertext == 'A' ? 'B' : 'A';
    const std::string cases[] = {
        "typed-by-hand",
        "",
        std::string(protectedPasswordPrefix), // nothing after the prefix
        std::string(protectedPasswordPrefix) + "not base64 !",
        tampered,
        std::string(protectedPasswordPrefix) + "AAAA", // shorter than nonce and tag
    };
    for (const std::string& value : cases)
        EXPECT_EQ(unprotectPassword(value), value) << value;

    // Another key, as on another machine: the value stays as it is.
    std::filesystem::remove(secretKeyPath());
    std::string other;
    ASSERT_TRUE(protectPassword("x", other));
    EXPECT_EQ(unprotectPassword(stored), stored);
}

// The service runs as another user than the editor that protected the password: a key it cannot
// read must not turn the protected text into its password, silently.
TEST_F(PasswordProtection, AKeyThatCannotBeReadIsAnErrorNotThePassword) {
    writeFile(etc.file("tarvik.ini"), "[LOG]\nDIR=" + etc.file("log") + "\n");
    ActivityLog::configure(etc.file("tarvik.ini"));
    std::string stored;
    ASSERT_TRUE(protectPassword("secret", stored));
    std::filesystem::create_directory(etc.file("a-directory"));
    writeFile(etc.file("short.key"), "12345");
    for (const std::string& unreadable :
         {etc.file("a-directory"), etc.file("short.key"), etc.file("missing.key")}) {
        SCOPED_TRACE(unreadable);
        ScopedEnvironment other{"TYX_SECRET_KEY", unreadable.c_str()};
        EXPECT_EQ(unprotectPassword(stored), "");
        std::string log;
        for (const auto& day : std::filesystem::directory_iterator(etc.file("log")))
            log += readFile(day.path());
        EXPECT_NE(log.find("The protected password cannot be read: key file '" + unreadable + "'"),
                  std::string::npos)
            << log;
        EXPECT_EQ(log.find(stored), std::string::npos);
    }
    ActivityLog::reset();
}

TEST_F(PasswordProtection, FailsWithoutAPlaceForTheKey) {
    ScopedEnvironment missing{"TYX_SECRET_KEY", etc.file("no/such/dir/secret.key").c_str()};
    std::string stored = "unchanged";
    EXPECT_FALSE(protectPassword("secret", stored));
    EXPECT_EQ(stored, "unchanged");
}

TEST_F(PasswordProtection, ProgramSettingsFilesHoldTheProtectedForm) {
    TempDir work;
    ScopedWorkingDirectory cwd(work.path());
    std::string stored;
    ASSERT_TRUE(protectPassword("from-the-editor", stored));
    writeFile(work.file("tarvik.ini"), "[DATABASE]\nODBC=\nPASSWORD=" + stored + "\n");
    writeFile(etc.file("TYX.ini"), "[DATABASE]\nODBC=X\nPASSWORD=" + stored + "\n");

    DataSourceConnector connector(ProgramVariant::editor, "tarvedit", "/x/tarvedit");
    writeFile(work.file("ovk.ini"), "[DATABASE]\nODBC=A\nPASSWORD=" + stored + "\n");
    connector.loadStoredSettings();
    EXPECT_EQ(dataSourceSettings().password, "from-the-editor");

    // TYX.ini belongs to the TYX system and is read as it stands.
    std::filesystem::remove(work.file("ovk.ini"));
    connector.loadStoredSettings();
    EXPECT_EQ(dataSourceSettings().dataSourceName, "X");
    EXPECT_EQ(dataSourceSettings().password, stored.substr(0, 127));
}

// Started from the tray where the service's tarvik.ini names its data source, the editor's page
// starts from those values, also beside an ovk.ini, so that OK cannot overwrite them with others.
TEST_F(PasswordProtection, TheEditorStartsFromTheServicesDataSource) {
    TempDir work;
    ScopedWorkingDirectory cwd(work.path());
    std::string stored;
    ASSERT_TRUE(protectPassword("service-secret", stored));
    writeFile(work.file("tarvik.ini"),
              "[DATABASE]\nODBC=SVC\nUSER=svc\nPASSWORD=" + stored + "\n[DATA]\nDIR=/svc\n");
    for (const bool besideOvkIni : {false, true}) {
        SCOPED_TRACE(besideOvkIni);
        if (besideOvkIni)
            writeFile(work.file("ovk.ini"), "[DATABASE]\nODBC=OTHER\nUSER=other\n");
        DataSourceConnector connector(ProgramVariant::editor, "tarvedit", "/x/tarvedit");
        connector.loadStoredSettings();
        EXPECT_EQ(dataSourceSettings().dataSourceName, "SVC");
        EXPECT_EQ(dataSourceSettings().userName, "svc");
        EXPECT_EQ(dataSourceSettings().password, "service-secret");
        EXPECT_EQ(dataSourceSettings().dataPath, "/svc");
    }
    // Without a data source in tarvik.ini the page starts from ovk.ini as it always has.
    writeFile(work.file("tarvik.ini"), "[SYSTEM]\nGROUPS=1\n");
    DataSourceConnector connector(ProgramVariant::editor, "tarvedit", "/x/tarvedit");
    connector.loadStoredSettings();
    EXPECT_EQ(dataSourceSettings().dataSourceName, "OTHER");
}

} // namespace
