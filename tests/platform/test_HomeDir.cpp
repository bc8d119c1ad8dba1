/*
 * Tests how HomeDir picks and creates its folder and strips its option from the arguments, and how
 * TIniFile writes and reads sectioned key/value files. HomeDir keeps process-wide state. Each case
 * therefore clears it with SetPath({}) first, and each test clears it again at the end. TEnvGuard
 * restores every environment variable the tests touch, so no test leaks into another. The IniFile
 * tests write a file, reopen it in a fresh object, and check that lookups ignore the case of
 * section and key names.
 */
#include "HomeDir.h"
#include "IniFile.h"
#include "TextCodec.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <optional>

namespace {
// Sets or clears an environment variable for one test and puts it back afterwards.
class TEnvGuard
{
public:
    // The old value is recorded only if the variable is set, so a variable that is set but empty
    // can be told apart from an unset one when restoring.
    explicit TEnvGuard(const char* name)
        : m_name(name)
    {
        if (qEnvironmentVariableIsSet(name))
            m_old = qgetenv(name);
    }
    // Puts back the state seen at construction: the old value is rewritten if there was one,
    // otherwise the variable is removed even if Set gave it a value.
    ~TEnvGuard()
    {
        if (m_old)
            qputenv(m_name, *m_old);
        else
            qunsetenv(m_name);
    }
    // A null QString unsets the variable, while an empty one sets it to an empty value; the case
    // table relies on this to test an empty VELRA_HOME apart from a missing one.
    void Set(const QString& value) const
    {
        if (value.isNull())
            qunsetenv(m_name);
        else
            qputenv(m_name, value.toUtf8());
    }

private:
    const char* m_name;
    // Empty when the variable was unset at construction.
    std::optional<QByteArray> m_old;
};
} // namespace

TEST(HomeDir, ChoosesTheFolderByTheRules)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString t = tmp.path();
    TEnvGuard velraHome("VELRA_HOME"), xdg("XDG_DATA_HOME"), home("HOME");
    struct Case
    {
        const char* why;
        QStringList arguments;
        QString velraHome, xdg, home;
        QString expected;
    };
    // The cases follow the order of precedence: --home, then VELRA_HOME, then XDG_DATA_HOME/velra,
    // then HOME/.local/share/velra. For example, with no --home, no VELRA_HOME and XDG_DATA_HOME
    // set to "rel/xdg", the relative path is skipped and the result is t/h/.local/share/velra.
    // Fields written as {} are null and so unset the variable.
    const Case cases[] = {
        {"--home wins over the environment",
            {"velra", "--home", t + "/opt"},
            t + "/env",
            t + "/xdg",
            t + "/h",
            t + "/opt"},
        {"--home=DIR form", {"velra", "--home=" + t + "/eq"}, t + "/env", {}, t + "/h", t + "/eq"},
        {"VELRA_HOME without --home", {"velra"}, t + "/env", t + "/xdg", t + "/h", t + "/env"},
        {"XDG_DATA_HOME/velra", {"velra"}, {}, t + "/xdg", t + "/h", t + "/xdg/velra"},
        {"relative XDG_DATA_HOME is ignored", {"velra"}, {}, "rel/xdg", t + "/h", t + "/h/.local/share/velra"},
        {"home's .local/share/velra", {"velra"}, {}, {}, t + "/h", t + "/h/.local/share/velra"},
        {"an empty VELRA_HOME counts as unset", {"velra"}, "", {}, t + "/h", t + "/h/.local/share/velra"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Clearing the path first keeps the folder chosen by the previous case from carrying over.
        HomeDir::SetPath({});
        velraHome.Set(c.velraHome);
        xdg.Set(c.xdg);
        home.Set(c.home);
        HomeDir::SetFromArguments(c.arguments);
        // The chosen folder is expected in QDir::cleanPath form, and it must already exist on
        // disk.
        EXPECT_EQ(HomeDir::Path(), QDir::cleanPath(c.expected));
        EXPECT_TRUE(QDir(c.expected).exists()) << "the folder is created";
    }
    HomeDir::SetPath({});
}

TEST(HomeDir, ArgumentsKeepTheirPlacesWithoutTheOption)
{
    QTemporaryDir tmp;
    // Both --home forms are removed, along with the value that follows the spaced form, while
    // every other argument keeps its order.
    const QStringList rest = HomeDir::SetFromArguments(
        {"velra", "--home", tmp.path() + "/a", "DESCRIPTOR", "--home=" + tmp.path() + "/b", "-COM"});
    EXPECT_EQ(rest, QStringList({"velra", "DESCRIPTOR", "-COM"}));
    EXPECT_EQ(HomeDir::Path(), tmp.path() + "/b") << "the last --home wins";
    // File only builds a path under the folder, while Folder also creates the subfolder, as the
    // next checks show.
    EXPECT_EQ(HomeDir::File("Velra.vel"), tmp.path() + "/b/Velra.vel");
    EXPECT_FALSE(QFile::exists(HomeDir::File("Velra.vel"))) << "files are not created";
    EXPECT_EQ(HomeDir::Folder("DB"), tmp.path() + "/b/DB");
    EXPECT_TRUE(QDir(tmp.path() + "/b/DB").exists());
    HomeDir::SetPath({});
}

TEST(IniFile, RoundTripsRegistryLikeSectionsWithoutRegardToCase)
{
    QTemporaryDir tmp;
    const QString file = tmp.filePath("Registry.ini");
    // A section name with backslashes and braces, shaped like a registry key path.
    const QString key = QStringLiteral("SOFTWARE\\Classes\\Srvr\\{0A1B}\\DB000");
    {
        TIniFile ini(file);
        ini.WriteString(key, "sys_D", "/home/a b/DB/db.sqlite");
        ini.WriteString("a/b", "Name", QStringLiteral("默认"));
        ini.WriteString("a/b", "Multi", "line one\nline two");
        ini.WriteInteger("para", "AdoPort", 8063);
        // Saving inside this scope means the writing object is gone before a second object reads
        // the file.
        ASSERT_TRUE(ini.Save());
    }
    TIniFile ini(file);
    EXPECT_TRUE(ini.Loaded());
    EXPECT_EQ(ini.ReadString(key.toLower(), "SYS_D"), "/home/a b/DB/db.sqlite") << "\\ in section names kept";
    EXPECT_EQ(ini.ReadString("A/B", "name"), QStringLiteral("默认")) << "/ in section names kept";
    // The newline in the written value comes back as a space, so the value stays on a single line.
    EXPECT_EQ(ini.ReadString("a/b", "Multi"), "line one line two") << "a value stays on its line";
    EXPECT_EQ(ini.ReadInteger("para", "ADOPORT", -1), 8063);
    EXPECT_EQ(ini.ReadInteger("para", "missing", -1), -1);
    // Sections keep the case they were written in and the order in which they were first written.
    EXPECT_EQ(ini.Sections(), QStringList({key, "a/b", "para"}));
    // Erasing matches without regard to case and returns false once the section no longer exists.
    EXPECT_TRUE(ini.EraseSection(key.toUpper()));
    EXPECT_FALSE(ini.SectionExists(key));
    EXPECT_FALSE(ini.EraseSection(key));
}

TEST(IniFile, ReadsFilesFromOutsideInGbkAndSkipsComments)
{
    QTemporaryDir tmp;
    const QString file = tmp.filePath("Seting.Ini");
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The file is written directly through TextCodec::ToGbk with CRLF line ends, a leading ';'
    // comment line and spaces around the key and value, which the reader must skip or trim.
    f.write(TextCodec::ToGbk(QStringLiteral("; 注释\r\n[SYSTEM]\r\n  Name = 总仓 \r\nOffline=1\r\n")));
    f.close();
    TIniFile ini(file);
    EXPECT_EQ(ini.ReadString("system", "name"), QStringLiteral("总仓"));
    EXPECT_TRUE(ini.ReadBool("SYSTEM", "Offline"));
    EXPECT_EQ(ini.Keys("SYSTEM"), QStringList({"Name", "Offline"}));
}
