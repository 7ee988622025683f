#include "server/config.h"

#include "contracts/wire.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QSettings>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>

namespace quv::server {

namespace {

const QStringList IniKeys = {QStringLiteral("host"),
                             QStringLiteral("port"),
                             QStringLiteral("db"),
                             QStringLiteral("token"),
                             QStringLiteral("tokens-file"),
                             QStringLiteral("max-frame"),
                             QStringLiteral("allow-remote"),
                             QStringLiteral("allow-remote-plaintext"),
                             QStringLiteral("tls-cert"),
                             QStringLiteral("tls-key"),
                             QStringLiteral("max-connections"),
                             QStringLiteral("max-rate"),
                             QStringLiteral("login-timeout")};

quint16 parsePort(const QString &text, const QString &origin)
{
    bool ok = false;
    const uint port = text.toUInt(&ok);
    if (!ok || port > 65535)
        throw ConfigError(
            QStringLiteral("%1: port '%2' is not a number from 0 to 65535").arg(origin, text));
    return quint16(port);
}

quint32 parseMaxFrame(const QString &text, const QString &origin)
{
    bool ok = false;
    const qulonglong value = text.toULongLong(&ok);
    if (!ok || value < MinimumMaxFrame || value > wire::DefaultMaxFrame)
        throw ConfigError(QStringLiteral("%1: max-frame '%2' must be a byte count from %3 to %4")
                              .arg(origin, text)
                              .arg(MinimumMaxFrame)
                              .arg(wire::DefaultMaxFrame));
    return quint32(value);
}

int parseBounded(const QString &text, const QString &origin, const QString &name, int minimum,
                 int maximum, const QString &unit)
{
    bool ok = false;
    const int value = text.toInt(&ok);
    if (!ok || value < minimum || value > maximum)
        throw ConfigError(QStringLiteral("%1: %2 '%3' must be %4 from %5 to %6")
                              .arg(origin, name, text, unit)
                              .arg(minimum)
                              .arg(maximum));
    return value;
}

int parseMaxConnections(const QString &text, const QString &origin)
{
    return parseBounded(text, origin, QStringLiteral("max-connections"), 1, 100000,
                        QStringLiteral("a number of connections"));
}

int parseMaxRate(const QString &text, const QString &origin)
{
    return parseBounded(text, origin, QStringLiteral("max-rate"), 1, 1000000,
                        QStringLiteral("a number of requests per second"));
}

int parseLoginTimeout(const QString &text, const QString &origin)
{
    return parseBounded(text, origin, QStringLiteral("login-timeout"), 1, 3600,
                        QStringLiteral("a number of seconds"));
}

bool parseBool(const QString &text, const QString &origin)
{
    const QString t = text.trimmed().toLower();
    if (t == QLatin1StringView("true") || t == QLatin1StringView("yes") ||
        t == QLatin1StringView("1"))
        return true;
    if (t == QLatin1StringView("false") || t == QLatin1StringView("no") ||
        t == QLatin1StringView("0"))
        return false;
    throw ConfigError(QStringLiteral("%1: '%2' is not true or false").arg(origin, text));
}

QPair<QString, QString> checkedToken(const QString &name, const QString &token,
                                     const QString &origin)
{
    static const QRegularExpression plain(QStringLiteral(R"(\A\S+\z)"));
    if (!plain.match(name).hasMatch())
        throw ConfigError(
            QStringLiteral("%1: administrator name '%2' must be one word").arg(origin, name));
    if (!plain.match(token).hasMatch())
        throw ConfigError(
            QStringLiteral("%1: the token of '%2' must be one word").arg(origin, name));
    if (token.size() < MinimumTokenLength)
        throw ConfigError(QStringLiteral("%1: the token of '%2' is shorter than %3 characters")
                              .arg(origin, name)
                              .arg(MinimumTokenLength));
    return {name, token};
}

QPair<QString, QString> parseTokenOption(const QString &text, const QString &origin)
{
    const qsizetype eq = text.indexOf(QLatin1Char('='));
    if (eq <= 0)
        throw ConfigError(QStringLiteral("%1: token '%2' must be written NAME=TOKEN")
                              .arg(origin, eq < 0 ? text : QStringLiteral("=...")));
    return checkedToken(text.left(eq), text.mid(eq + 1), origin);
}

void addToken(QList<QPair<QString, QString>> &tokens, const QPair<QString, QString> &entry)
{
    for (auto &existing : tokens)
        if (existing.first == entry.first) {
            existing.second = entry.second; // a later source wins
            return;
        }
    tokens.append(entry);
}

// A file named in the config file is relative to that file.
QString resolvedPath(const QString &file, const QString &iniPath)
{
    return QFileInfo(file).isRelative() ? QFileInfo(iniPath).dir().filePath(file) : file;
}

// Everything the config file says, applied before the command line.
void readConfigFile(const QString &path, ServerConfig &config)
{
    if (!QFileInfo(path).isReadable())
        throw ConfigError(QStringLiteral("cannot read the config file '%1'").arg(path));
    QSettings ini(path, QSettings::IniFormat);
    if (ini.status() != QSettings::NoError)
        throw ConfigError(QStringLiteral("the config file '%1' is not a valid INI file").arg(path));
    const QStringList keys = ini.allKeys();
    for (const QString &key : keys)
        if (!IniKeys.contains(key))
            throw ConfigError(QStringLiteral("%1: unknown key '%2' (known: %3)")
                                  .arg(path, key, IniKeys.join(QStringLiteral(", "))));
    if (ini.contains(QStringLiteral("host")))
        config.host = ini.value(QStringLiteral("host")).toString();
    if (ini.contains(QStringLiteral("port")))
        config.port = parsePort(ini.value(QStringLiteral("port")).toString(), path);
    if (ini.contains(QStringLiteral("db")))
        config.database = ini.value(QStringLiteral("db")).toString();
    if (ini.contains(QStringLiteral("max-frame")))
        config.maxFrame = parseMaxFrame(ini.value(QStringLiteral("max-frame")).toString(), path);
    for (const QString &key :
         {QStringLiteral("allow-remote"), QStringLiteral("allow-remote-plaintext")})
        if (ini.contains(key))
            config.allowRemote = parseBool(ini.value(key).toString(), path);
    if (ini.contains(QStringLiteral("tls-cert")))
        config.tlsCert = resolvedPath(ini.value(QStringLiteral("tls-cert")).toString(), path);
    if (ini.contains(QStringLiteral("tls-key")))
        config.tlsKey = resolvedPath(ini.value(QStringLiteral("tls-key")).toString(), path);
    if (ini.contains(QStringLiteral("max-connections")))
        config.maxConnections =
            parseMaxConnections(ini.value(QStringLiteral("max-connections")).toString(), path);
    if (ini.contains(QStringLiteral("max-rate")))
        config.maxRate = parseMaxRate(ini.value(QStringLiteral("max-rate")).toString(), path);
    if (ini.contains(QStringLiteral("login-timeout")))
        config.loginTimeout =
            parseLoginTimeout(ini.value(QStringLiteral("login-timeout")).toString(), path);
    if (ini.contains(QStringLiteral("tokens-file"))) {
        const QString resolved =
            resolvedPath(ini.value(QStringLiteral("tokens-file")).toString(), path);
        for (const auto &entry : readTokensFile(resolved))
            addToken(config.tokens, entry);
    }
    if (ini.contains(QStringLiteral("token"))) {
        // One NAME=TOKEN, or several separated by commas.
        const QStringList entries = ini.value(QStringLiteral("token")).toStringList();
        for (const QString &entry : entries)
            addToken(config.tokens, parseTokenOption(entry.trimmed(), path));
    }
}

} // namespace

QList<QPair<QString, QString>> readTokensFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        throw ConfigError(
            QStringLiteral("cannot read the tokens file '%1': %2").arg(path, file.errorString()));
    QList<QPair<QString, QString>> tokens;
    int lineNumber = 0;
    while (!file.atEnd()) {
        ++lineNumber;
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        const QStringList parts = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        const QString origin = QStringLiteral("%1:%2").arg(path).arg(lineNumber);
        if (parts.size() != 2)
            throw ConfigError(QStringLiteral("%1: expected 'NAME TOKEN'").arg(origin));
        addToken(tokens, checkedToken(parts[0], parts[1], origin));
    }
    return tokens;
}

QHostAddress listenAddress(const QString &host, bool allowRemote, bool tls)
{
    QHostAddress address;
    if (host == QLatin1StringView("localhost"))
        address = QHostAddress(QHostAddress::LocalHost);
    else if (!address.setAddress(host))
        throw ConfigError(
            QStringLiteral("--host '%1' is not an IP address (nor localhost)").arg(host));
    if (!address.isLoopback() && !allowRemote && !tls)
        throw ConfigError(QStringLiteral("refusing to listen on %1: it is reachable from other "
                                         "machines and the connections are not encrypted; give "
                                         "--tls-cert and --tls-key, or pass "
                                         "--allow-remote-plaintext to accept that")
                              .arg(host));
    return address;
}

QSslConfiguration serverTlsConfiguration(const QString &certFile, const QString &keyFile)
{
    if (!QSslSocket::supportsSsl())
        throw ConfigError(QStringLiteral("TLS was asked for but this Qt has no TLS backend (%1)")
                              .arg(QSslSocket::activeBackend()));
    QFile certs(certFile);
    if (!certs.open(QIODevice::ReadOnly))
        throw ConfigError(QStringLiteral("cannot read the TLS certificate '%1': %2")
                              .arg(certFile, certs.errorString()));
    const QList<QSslCertificate> chain = QSslCertificate::fromData(certs.readAll(), QSsl::Pem);
    if (chain.isEmpty() || chain.first().isNull())
        throw ConfigError(
            QStringLiteral("'%1' holds no PEM certificate (-----BEGIN CERTIFICATE-----)")
                .arg(certFile));
    QFile keys(keyFile);
    if (!keys.open(QIODevice::ReadOnly))
        throw ConfigError(QStringLiteral("cannot read the TLS private key '%1': %2")
                              .arg(keyFile, keys.errorString()));
    const QByteArray keyData = keys.readAll();
    QSslKey key(keyData, QSsl::Rsa, QSsl::Pem);
    if (key.isNull())
        key = QSslKey(keyData, QSsl::Ec, QSsl::Pem);
    if (key.isNull())
        throw ConfigError(
            QStringLiteral("'%1' holds no unencrypted PEM private key (RSA or EC)").arg(keyFile));
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificateChain(chain);
    config.setPrivateKey(key);
    config.setPeerVerifyMode(QSslSocket::VerifyNone); // clients prove themselves by token
    config.setProtocol(QSsl::TlsV1_2OrLater);
    return config;
}

CommandLine parseCommandLine(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Application server of the warehouse's access control."));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help."));
    const QCommandLineOption config(
        QStringLiteral("config"),
        QStringLiteral("INI file with the same keys as the options "
                       "(host, port, db, token, tokens-file, max-frame, "
                       "allow-remote-plaintext, tls-cert, tls-key, max-connections, max-rate, "
                       "login-timeout); the command line wins."),
        QStringLiteral("file"));
    const QCommandLineOption host(QStringLiteral("host"),
                                  QStringLiteral("Address to listen on (default 127.0.0.1)."),
                                  QStringLiteral("address"));
    const QCommandLineOption port(QStringLiteral("port"),
                                  QStringLiteral("Port to listen on (default 5211; 0: any free "
                                                 "port)."),
                                  QStringLiteral("port"));
    const QCommandLineOption db(QStringLiteral("db"),
                                QStringLiteral("Database: sqlite:/path/file.db or "
                                               "postgres://user:password@host:port/dbname."),
                                QStringLiteral("conn"));
    const QCommandLineOption token(QStringLiteral("token"),
                                   QStringLiteral("Administrator and access token, NAME=TOKEN "
                                                  "(repeatable)."),
                                   QStringLiteral("name=token"));
    const QCommandLineOption tokensFile(QStringLiteral("tokens-file"),
                                        QStringLiteral("File of 'NAME TOKEN' lines."),
                                        QStringLiteral("file"));
    const QCommandLineOption maxFrame(QStringLiteral("max-frame"),
                                      QStringLiteral("Largest accepted request in bytes (default "
                                                     "%1).")
                                          .arg(wire::DefaultMaxFrame),
                                      QStringLiteral("bytes"));
    const QCommandLineOption allowRemote(
        {QStringLiteral("allow-remote-plaintext"), QStringLiteral("allow-remote")},
        QStringLiteral("Allow a non-loopback --host without TLS (connections not encrypted)."));
    const QCommandLineOption tlsCert(QStringLiteral("tls-cert"),
                                     QStringLiteral("PEM file of the server certificate (and its "
                                                    "chain); with --tls-key, clients must speak "
                                                    "TLS."),
                                     QStringLiteral("file"));
    const QCommandLineOption tlsKey(QStringLiteral("tls-key"),
                                    QStringLiteral("PEM file of the certificate's private key "
                                                   "(not encrypted)."),
                                    QStringLiteral("file"));
    const QCommandLineOption maxConnections(
        QStringLiteral("max-connections"),
        QStringLiteral("Simultaneous connections (default %1); more are refused.")
            .arg(DefaultMaxConnections),
        QStringLiteral("n"));
    const QCommandLineOption maxRate(QStringLiteral("max-rate"),
                                     QStringLiteral("Requests per second of one connection "
                                                    "(default %1); more are answered "
                                                    "TooManyRequests.")
                                         .arg(DefaultMaxRate),
                                     QStringLiteral("n"));
    const QCommandLineOption loginTimeout(QStringLiteral("login-timeout"),
                                          QStringLiteral("Seconds a connection has to log in "
                                                         "(default %1).")
                                              .arg(DefaultLoginTimeout),
                                          QStringLiteral("seconds"));
    parser.addOptions({help, config, host, port, db, token, tokensFile, maxFrame, allowRemote,
                       tlsCert, tlsKey, maxConnections, maxRate, loginTimeout});

    if (!parser.parse(arguments))
        throw ConfigError(parser.errorText());
    if (!parser.positionalArguments().isEmpty())
        throw ConfigError(
            QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().first()));

    CommandLine result;
    if (parser.isSet(help)) {
        result.help = true;
        result.helpText = parser.helpText();
        return result;
    }
    ServerConfig &c = result.config;
    if (parser.isSet(config))
        readConfigFile(parser.value(config), c);
    const QString cli = QStringLiteral("command line");
    if (parser.isSet(host))
        c.host = parser.value(host);
    if (parser.isSet(port))
        c.port = parsePort(parser.value(port), cli);
    if (parser.isSet(db))
        c.database = parser.value(db);
    if (parser.isSet(maxFrame))
        c.maxFrame = parseMaxFrame(parser.value(maxFrame), cli);
    if (parser.isSet(allowRemote))
        c.allowRemote = true;
    if (parser.isSet(tlsCert))
        c.tlsCert = parser.value(tlsCert);
    if (parser.isSet(tlsKey))
        c.tlsKey = parser.value(tlsKey);
    if (parser.isSet(maxConnections))
        c.maxConnections = parseMaxConnections(parser.value(maxConnections), cli);
    if (parser.isSet(maxRate))
        c.maxRate = parseMaxRate(parser.value(maxRate), cli);
    if (parser.isSet(loginTimeout))
        c.loginTimeout = parseLoginTimeout(parser.value(loginTimeout), cli);
    if (parser.isSet(tokensFile))
        for (const auto &entry : readTokensFile(parser.value(tokensFile)))
            addToken(c.tokens, entry);
    const QStringList tokens = parser.values(token);
    for (const QString &entry : tokens)
        addToken(c.tokens, parseTokenOption(entry, cli));

    if (c.database.isEmpty())
        throw ConfigError(QStringLiteral("no database given: pass --db sqlite:/path/file.db or "
                                         "--db postgres://user:password@host:port/dbname"));
    if (c.tokens.isEmpty())
        throw ConfigError(QStringLiteral("no administrator token given: pass --token NAME=TOKEN "
                                         "or --tokens-file FILE"));
    QSet<QString> seen;
    for (const auto &[name, value] : std::as_const(c.tokens)) {
        if (seen.contains(value))
            throw ConfigError(QStringLiteral("two administrators share one token (the second is "
                                             "'%1'); every token must name one administrator")
                                  .arg(name));
        seen.insert(value);
    }
    if (c.tlsCert.isEmpty() != c.tlsKey.isEmpty())
        throw ConfigError(QStringLiteral("TLS needs both --tls-cert and --tls-key; only %1 was "
                                         "given")
                              .arg(c.tlsCert.isEmpty() ? QStringLiteral("--tls-key")
                                                       : QStringLiteral("--tls-cert")));
    listenAddress(c.host, c.allowRemote, c.tls()); // refuse a bad host before anything opens
    return result;
}

} // namespace quv::server
