// The server's start-up options and token checks, the database connection
// strings, and how peers are counted and answers framed, tested in-process.

#include "db/connection.h"
#include "db/dialect.h"
#include "server/config.h"
#include "server/dispatcher.h"
#include "server/server.h"
#include "server/tokens.h"
#include "tests/support/programrun.h"

#include <QTemporaryDir>
#include <QTest>

using namespace quv;
using namespace quv::server;
using quv::test::writePrivateFile;

namespace {

ServerConfig parse(const QStringList &arguments)
{
    return parseCommandLine(QStringList{QStringLiteral("quv-server")} + arguments).config;
}

QString refusal(const QStringList &arguments)
{
    try {
        parse(arguments);
    } catch (const ConfigError &e) {
        return e.message();
    }
    return QStringLiteral("<accepted>");
}

} // namespace

class ServerConfigTest : public QObject
{
    Q_OBJECT

private slots:
    // Older files name the keys like the options, without sections.
    void defaultsAndOverrides_data()
    {
        QTest::addColumn<QByteArray>("ini");
        QTest::newRow("sections") << QByteArray(
            "[server]\nport=6000\nallow-remote-plaintext=true\nhost=0.0.0.0\n"
            "[database]\nconnection=sqlite:/from/file.db\n[auth]\ntoken=ana=aaaaaaaaaaaaaaaa, "
            "bia=bbbbbbbbbbbbbbbb\n[limits]\nmax-frame=4096\n");
        QTest::newRow("flat keys") << QByteArray(
            "port=6000\ndb=sqlite:/from/file.db\ntoken=ana=aaaaaaaaaaaaaaaa, bia=bbbbbbbbbbbbbbbb\n"
            "max-frame=4096\nallow-remote=true\nhost=0.0.0.0\n");
    }
    void defaultsAndOverrides()
    {
        QFETCH(QByteArray, ini);
        ServerConfig c = parse({"--db", "sqlite:/tmp/a.db", "--token", "ana=1234567890abcdef"});
        QCOMPARE(c.host, QStringLiteral("127.0.0.1"));
        QCOMPARE(c.port, DefaultPort);
        QCOMPARE(c.maxFrame, 0u);
        QCOMPARE(c.tokens, (QList<QPair<QString, QString>>{{"ana", "1234567890abcdef"}}));

        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("s.ini"));
        QVERIFY(writePrivateFile(file, ini));
        c = parse({"--config", file, "--port", "0", "--token", "bia=cccccccccccccccc"});
        QCOMPARE(c.port, quint16(0));
        QCOMPARE(c.database, QStringLiteral("sqlite:/from/file.db"));
        QCOMPARE(c.maxFrame, 4096u);
        QVERIFY(c.allowRemote);
        // The command line's token of an administrator replaces the file's.
        QCOMPARE(c.tokens, (QList<QPair<QString, QString>>{{"ana", "aaaaaaaaaaaaaaaa"},
                                                           {"bia", "cccccccccccccccc"}}));
    }

    void securityOptions()
    {
        ServerConfig c = parse({"--db", "sqlite:/tmp/a.db", "--token", "ana=1234567890abcdef"});
        QCOMPARE(c.maxConnections, 64);
        QCOMPARE(c.maxPerAddress, 8);
        QCOMPARE(c.maxRate, 200);
        QCOMPARE(c.loginTimeout, 3);
        QCOMPARE(c.idleTimeout, 1800);
        QVERIFY(!c.tls());
        c = parse({"--db",
                   "sqlite:/tmp/a.db",
                   "--token",
                   "ana=1234567890abcdef",
                   "--max-connections",
                   "3",
                   "--max-per-address",
                   "2",
                   "--max-rate",
                   "7",
                   "--login-timeout",
                   "2",
                   "--idle-timeout",
                   "60",
                   "--tls-cert",
                   "s.crt",
                   "--tls-key",
                   "s.key",
                   "--host",
                   "0.0.0.0"});
        QCOMPARE(c.maxConnections, 3);
        QCOMPARE(c.maxPerAddress, 2);
        QCOMPARE(c.maxRate, 7);
        QCOMPARE(c.loginTimeout, 2);
        QCOMPARE(c.idleTimeout, 60);
        QVERIFY(c.tls());
        QVERIFY(!c.allowRemote); // TLS alone opens a remote host
        // The old name of the plaintext switch still works.
        QVERIFY(parse({"--db", "sqlite:/tmp/a.db", "--token", "ana=1234567890abcdef",
                       "--allow-remote", "--host", "0.0.0.0"})
                    .allowRemote);
        QVERIFY(parse({"--db", "sqlite:/tmp/a.db", "--token", "ana=1234567890abcdef",
                       "--allow-remote-plaintext", "--host", "0.0.0.0"})
                    .allowRemote);
        QVERIFY_THROWS_EXCEPTION(ConfigError,
                                 listenAddress(QStringLiteral("10.0.0.1"), false, false));
        QCOMPARE(listenAddress(QStringLiteral("10.0.0.1"), false, true),
                 QHostAddress(QStringLiteral("10.0.0.1")));
    }

    void refused_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("messagePart");
        const QString db = QStringLiteral("--db=sqlite:/tmp/a.db");
        const QString token = QStringLiteral("--token=ana=1234567890abcdef");
        QTest::newRow("token without name")
            << QStringList{db, "--token", "=1234567890abcdef"} << "NAME=TOKEN";
        QTest::newRow("token without =") << QStringList{db, "--token", "ana"} << "NAME=TOKEN";
        QTest::newRow("token with blank")
            << QStringList{db, "--token", "ana=1234 5678"} << "one word";
        QTest::newRow("port text")
            << QStringList{db, token, "--port", "http"} << "'http' is not a port number";
        QTest::newRow("max frame above limit")
            << QStringList{db, token, "--max-frame", "999999999999"} << "max-frame";
        QTest::newRow("ipv6 any") << QStringList{db, token, "--host", "::"} << "--allow-remote";
        QTest::newRow("zero connections")
            << QStringList{db, token, "--max-connections", "0"} << "max-connections";
        QTest::newRow("rate text") << QStringList{db, token, "--max-rate", "fast"} << "max-rate";
        QTest::newRow("login timeout zero")
            << QStringList{db, token, "--login-timeout", "0"} << "login-timeout";
        QTest::newRow("no connection per address")
            << QStringList{db, token, "--max-per-address", "0"} << "max-per-address";
        QTest::newRow("idle timeout text")
            << QStringList{db, token, "--idle-timeout", "soon"} << "idle-timeout";
        QTest::newRow("token of 15 characters")
            << QStringList{db, "--token", "ana=123456789abcdef"} << "shorter than 16";
        QTest::newRow("key without certificate")
            << QStringList{db, token, "--tls-key", "k.pem"} << "--tls-cert";
        QTest::newRow("positional") << QStringList{db, token, "extra"} << "unexpected argument";
    }
    void refused()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, messagePart);
        const QString message = refusal(arguments);
        QVERIFY2(message.contains(messagePart), qPrintable(message));
    }

    // A secret on the command line is in the process list for every local
    // user to read; the server says so and goes on.
    void secretsOnTheCommandLine_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("warningParts");
        const QString token = QStringLiteral("--token=ana=1234567890abcdef");
        QTest::newRow("token") << QStringList{"--db", "sqlite:/tmp/a.db", token}
                               << QStringList{"--token puts the token in the process list"};
        QTest::newRow("password in the connection")
            << QStringList{"--db", "postgres://u:pw@h/d", token}
            << QStringList{"--token", "password in --db"};
        QTest::newRow("no secret")
            << QStringList{"--db", "postgres://u@h/d", "--config", "%1"} << QStringList{};
    }
    void secretsOnTheCommandLine()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, warningParts);
        QTemporaryDir dir;
        QFile ini(dir.filePath(QStringLiteral("s.ini")));
        QVERIFY(ini.open(QIODevice::WriteOnly));
        ini.write("token=ana=1234567890abcdef\n");
        ini.close();
        arguments.replaceInStrings(QStringLiteral("%1"), ini.fileName());
        const QStringList warnings =
            parseCommandLine(QStringList{QStringLiteral("quv-server")} + arguments).warnings;
        QCOMPARE(warnings.size(), warningParts.size());
        for (qsizetype i = 0; i < warnings.size(); ++i)
            QVERIFY2(warnings[i].contains(warningParts[i]), qPrintable(warnings[i]));
    }

    void loopbackAddresses()
    {
        QVERIFY(listenAddress(QStringLiteral("localhost"), false).isLoopback());
        QVERIFY(listenAddress(QStringLiteral("::1"), false).isLoopback());
        QVERIFY(listenAddress(QStringLiteral("127.0.0.2"), false).isLoopback());
        QCOMPARE(listenAddress(QStringLiteral("192.168.0.1"), true),
                 QHostAddress(QStringLiteral("192.168.0.1")));
        QVERIFY_THROWS_EXCEPTION(ConfigError, listenAddress(QStringLiteral("192.168.0.1"), false));
    }

    void tokensFile()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("tokens"));
        QVERIFY(writePrivateFile(
            file, "# comment\n\n ana   aaaaaaaaaaaaaaaa \nbia bbbbbbbbbbbbbbbb\nbad line here\n"));
        try {
            readTokensFile(file);
            QFAIL("a malformed line was accepted");
        } catch (const ConfigError &e) {
            QVERIFY2(e.message().contains(QStringLiteral(":5:")), qPrintable(e.message()));
        }
        QVERIFY(writePrivateFile(file, "ana aaaaaaaaaaaaaaaa\nbia bbbbbbbbbbbbbbbb\n"));
        QCOMPARE(readTokensFile(file),
                 (QList<QPair<QString, QString>>{{"ana", "aaaaaaaaaaaaaaaa"},
                                                 {"bia", "bbbbbbbbbbbbbbbb"}}));
    }

    void tokenLookup()
    {
        const TokenStore store({{"ana", "aaaaaaaaaaaaaaaa"}, {"bia", "bbbbbbbbbbbbbbbb"}});
        QCOMPARE(store.administrator(QStringLiteral("bbbbbbbbbbbbbbbb")).value_or(QString()),
                 QStringLiteral("bia"));
        QCOMPARE(store.administrator(QStringLiteral("aaaaaaaaaaaaaaaa")).value_or(QString()),
                 QStringLiteral("ana"));
        for (const char *wrong :
             {"", "aaaaaaa", "aaaaaaaaa", "aaaaaaab", "Aaaaaaaa", "bbbbbbbbaaaaaaaa"})
            QVERIFY2(!store.administrator(QString::fromLatin1(wrong)), wrong);
        QVERIFY(constantTimeEquals(QByteArray(), QByteArray()));
        QVERIFY(!constantTimeEquals(QByteArray("a"), QByteArray()));
        QVERIFY(!constantTimeEquals(QByteArray(), QByteArray("a")));
        QVERIFY(!constantTimeEquals(QByteArray("ab\0", 3), QByteArray("ab")));
    }

    // Limits are kept per address; an IPv6 site gets a /64, so its many
    // addresses count as one.
    void peersAreCountedByAddress_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<bool>("same");
        QTest::newRow("ipv4") << "10.0.0.1"
                              << "10.0.0.1" << true;
        QTest::newRow("ipv4 neighbours") << "10.0.0.1"
                                         << "10.0.0.2" << false;
        QTest::newRow("ipv4 mapped in ipv6") << "::ffff:10.0.0.1"
                                             << "10.0.0.1" << true;
        QTest::newRow("one ipv6 /64") << "2001:db8:1:2::1"
                                      << "2001:db8:1:2:ffff:ffff:ffff:ffff" << true;
        QTest::newRow("neighbouring /64s") << "2001:db8:1:2::1"
                                           << "2001:db8:1:3::1" << false;
    }
    void peersAreCountedByAddress()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(bool, same);
        QCOMPARE(addressKey(QHostAddress(a)) == addressKey(QHostAddress(b)), same);
    }

    // An answer larger than a frame may be becomes an error answer, in the
    // request's encoding, and the log is told why.
    void oversizedAnswerBecomesAnError()
    {
        wire::Response big;
        big.id = qint64(4);
        big.ok = true;
        big.result = QString(2000, u'x');
        QString detail;
        const QByteArray payload = encodeReply(big, wire::Encoding::Json, &detail, 1024);
        QVERIFY(payload.size() <= 1024);
        const wire::Response answer =
            wire::responseFromVariant(wire::decode(payload, wire::Encoding::Json));
        QCOMPARE(answer.id, QVariant(qint64(4)));
        QCOMPARE(answer.errorCode, wire::code::FrameTooLarge);
        QVERIFY2(detail.contains(QStringLiteral("over the frame limit")), qPrintable(detail));
    }

    // A password may hold any character, bare or %-escaped; nothing shown
    // of the string holds it.
    void connectionStrings_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("parts"); // user, password, host, port, database
        const auto row = [](const char *name, const char *text, QStringList parts) {
            QTest::newRow(name) << QString::fromUtf8(text) << parts;
        };
        row("escaped", "postgres://ana:p%40ss%3Aw@db.local:6543/dw",
            {"ana", "p@ss:w", "db.local", "6543", "dw"});
        row("space", "postgres://ana:se cret@h/dw", {"ana", "se cret", "h", "5432", "dw"});
        row("at", "postgres://ana:p@ss@h/dw", {"ana", "p@ss", "h", "5432", "dw"});
        row("percent", "postgres://ana:50%off%@h/dw", {"ana", "50%off%", "h", "5432", "dw"});
        row("colon and slash", "postgresql://ana:a:b/c@h:5433/d%2Fw",
            {"ana", "a:b/c", "h", "5433", "d/w"});
        row("no user", "postgres://h/x", {"", "", "h", "5432", "x"});
        row("ipv6", "postgres://u@[::1]:5433/dw", {"u", "", "::1", "5433", "dw"});
    }
    void connectionStrings()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, parts);
        const db::ConnectionInfo info = db::parseConnectionString(text);
        QCOMPARE(info.driver, db::Driver::Postgres);
        QCOMPARE((QStringList{info.user, info.password, info.host, QString::number(info.port),
                              info.database}),
                 parts);
        if (!info.password.isEmpty())
            QVERIFY(!info.display().contains(info.password));
        QCOMPARE(db::parseConnectionString(info.toString()).password, info.password);
    }

    void otherConnectionStrings()
    {
        QCOMPARE(db::parseConnectionString(QStringLiteral("sqlite:rel/a b.db")).path,
                 QStringLiteral("rel/a b.db"));
        QCOMPARE(db::parseConnectionString(QStringLiteral("sqlite:///abs/a.db")).path,
                 QStringLiteral("/abs/a.db"));
        QCOMPARE(
            db::parseConnectionString(QStringLiteral("postgres://h/db?sslmode=require")).options,
            QStringList{QStringLiteral("sslmode=require")});
        for (const char *bad :
             {"sqlite:", "postgres://host", "postgres://host/a/b", "postgres:///db", "mysql://h/db",
              "/tmp/a.db", "postgres://u:p@h:port/db", "postgres://u:p@h/db#x",
              "postgres://u:p/h/db"})
            QVERIFY_THROWS_EXCEPTION(db::DbError,
                                     db::parseConnectionString(QString::fromLatin1(bad)));
    }

    // SQLite ignores VARCHAR lengths: each becomes a CHECK there, and only there.
    void varcharLimits()
    {
        const QString ddl = QStringLiteral("CREATE TABLE T (A VARCHAR(2) NOT NULL, B INTEGER)");
        QCOMPARE(db::Dialect(db::Driver::Sqlite).adaptDdl(ddl),
                 QStringLiteral(
                     "CREATE TABLE T (A VARCHAR(2) CHECK (length(A) <= 2) NOT NULL, B INTEGER)"));
        QCOMPARE(db::Dialect(db::Driver::Postgres).adaptDdl(ddl), ddl);
    }
};

QTEST_GUILESS_MAIN(ServerConfigTest)
#include "tst_serverconfig.moc"
