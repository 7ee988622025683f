#include "server/config.h"

#include "contracts/wire.h"
#include "db/connection.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QSettings>
#include <QSslCertificate>
#include <QSslCipher>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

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
                             QStringLiteral("max-per-address"),
                             QStringLiteral("max-rate"),
                             QStringLiteral("login-timeout"),
                             QStringLiteral("idle-timeout")};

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

int parseMaxPerAddress(const QString &text, const QString &origin)
{
    return parseBounded(text, origin, QStringLiteral("max-per-address"), 1, 100000,
                        QStringLiteral("a number of connections"));
}

int parseIdleTimeout(const QString &text, const QString &origin)
{
    return parseBounded(text, origin, QStringLiteral("idle-timeout"), 1, 7 * 24 * 3600,
                        QStringLiteral("a number of seconds"));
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
    if (ini.contains(QStringLiteral("max-per-address")))
        config.maxPerAddress =
            parseMaxPerAddress(ini.value(QStringLiteral("max-per-address")).toString(), path);
    if (ini.contains(QStringLiteral("idle-timeout")))
        config.idleTimeout =
            parseIdleTimeout(ini.value(QStringLiteral("idle-timeout")).toString(), path);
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

namespace {

// Whether the private key belongs to the certificate: Qt only finds out at
// the first handshake, when every client would be turned away.
bool keyFitsCertificate(const QByteArray &certificatePem, const QByteArray &keyPem)
{
    const std::unique_ptr<BIO, decltype(&BIO_free)> certificateBio(
        BIO_new_mem_buf(certificatePem.constData(), int(certificatePem.size())), BIO_free);
    const std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(
        BIO_new_mem_buf(keyPem.constData(), int(keyPem.size())), BIO_free);
    if (!certificateBio || !keyBio)
        return false;
    const std::unique_ptr<X509, decltype(&X509_free)> certificate(
        PEM_read_bio_X509(certificateBio.get(), nullptr, nullptr, nullptr), X509_free);
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    return certificate && key && X509_check_private_key(certificate.get(), key.get()) == 1;
}

// Under TLS 1.2, only suites with forward secrecy (an ephemeral key
// exchange) and authenticated encryption; every TLS 1.3 suite is both.
bool strongCipher(const QSslCipher &cipher)
{
    if (cipher.protocol() == QSsl::TlsV1_3)
        return true;
    const QString exchange = cipher.keyExchangeMethod();
    const QString encryption = cipher.encryptionMethod();
    const bool forwardSecret =
        exchange == QLatin1StringView("ECDH") || exchange == QLatin1StringView("DH");
    const bool aead = encryption.contains(QLatin1StringView("GCM")) ||
                      encryption.contains(QLatin1StringView("CHACHA20")) ||
                      encryption.contains(QLatin1StringView("CCM"));
    return forwardSecret && aead;
}

} // namespace

QSslConfiguration serverTlsConfiguration(const QString &certFile, const QString &keyFile,
                                         QStringList *warnings)
{
    if (!QSslSocket::supportsSsl())
        throw ConfigError(QStringLiteral("TLS was asked for but this Qt has no TLS backend (%1)")
                              .arg(QSslSocket::activeBackend()));
    QFile certs(certFile);
    if (!certs.open(QIODevice::ReadOnly))
        throw ConfigError(QStringLiteral("cannot read the TLS certificate '%1': %2")
                              .arg(certFile, certs.errorString()));
    const QByteArray certData = certs.readAll();
    const QList<QSslCertificate> chain = QSslCertificate::fromData(certData, QSsl::Pem);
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
    if (!keyFitsCertificate(certData, keyData))
        throw ConfigError(QStringLiteral("the private key '%1' does not match the certificate "
                                         "'%2' (the first one in the file)")
                              .arg(keyFile, certFile));
    const QDateTime expiry = chain.first().expiryDate();
    const qint64 daysLeft = QDateTime::currentDateTimeUtc().daysTo(expiry);
    if (warnings && expiry < QDateTime::currentDateTimeUtc())
        warnings->append(QStringLiteral("warning: the TLS certificate '%1' expired on %2; "
                                        "clients will refuse it")
                             .arg(certFile, expiry.toString(Qt::ISODate)));
    else if (warnings && daysLeft < 30)
        warnings->append(QStringLiteral("warning: the TLS certificate '%1' expires on %2, in %3 "
                                        "days; renew it")
                             .arg(certFile, expiry.toString(Qt::ISODate))
                             .arg(daysLeft));
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificateChain(chain);
    config.setPrivateKey(key);
    config.setPeerVerifyMode(QSslSocket::VerifyNone); // clients prove themselves by token
    config.setProtocol(QSsl::TlsV1_2OrLater);
    QList<QSslCipher> ciphers;
    for (const QSslCipher &cipher : QSslConfiguration::supportedCiphers())
        if (strongCipher(cipher))
            ciphers.append(cipher);
    config.setCiphers(ciphers);
    return config;
}

QStringList commandLineSecretWarnings(const QString &database, bool tokenGiven)
{
    QStringList warnings;
    if (tokenGiven)
        warnings.append(QStringLiteral("warning: --token puts the token in the process list, "
                                       "where every local user can read it; give the tokens in "
                                       "a file only you can read (--tokens-file) instead"));
    bool hasPassword = false;
    try {
        hasPassword = !db::parseConnectionString(database).password.isEmpty();
    } catch (const db::DbError &) {
        // A connection string that does not parse is refused when opened.
    }
    if (hasPassword)
        warnings.append(QStringLiteral("warning: the password in --db is in the process list, "
                                       "where every local user can read it; put the connection "
                                       "in the --config file, or the password in PGPASSFILE, "
                                       "instead"));
    return warnings;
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
                       "allow-remote-plaintext, tls-cert, tls-key, max-connections, "
                       "max-per-address, max-rate, login-timeout, idle-timeout); the command "
                       "line wins."),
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
    const QCommandLineOption maxPerAddress(
        QStringLiteral("max-per-address"),
        QStringLiteral("Simultaneous connections from one address, an IPv6 /64 counting as one "
                       "(default %1); more are refused.")
            .arg(DefaultMaxPerAddress),
        QStringLiteral("n"));
    const QCommandLineOption idleTimeout(
        QStringLiteral("idle-timeout"),
        QStringLiteral("Seconds a logged-in connection may go without a request (default %1).")
            .arg(DefaultIdleTimeout),
        QStringLiteral("seconds"));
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
                       tlsCert, tlsKey, maxConnections, maxPerAddress, maxRate, loginTimeout,
                       idleTimeout});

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
    if (parser.isSet(maxPerAddress))
        c.maxPerAddress = parseMaxPerAddress(parser.value(maxPerAddress), cli);
    if (parser.isSet(idleTimeout))
        c.idleTimeout = parseIdleTimeout(parser.value(idleTimeout), cli);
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
    result.warnings = commandLineSecretWarnings(parser.isSet(db) ? parser.value(db) : QString(),
                                                !tokens.isEmpty());
    return result;
}

} // namespace quv::server
