#include "server/config.h"

#include "contracts/connectionstring.h"
#include "contracts/wire.h"
#include "server/logging.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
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

#include <algorithm>
#include <memory>

namespace quv::server {

namespace {

quint16 parsePort(const QString &text, const QString &origin)
{
    bool ok = false;
    const uint port = text.toUInt(&ok);
    if (!ok || port > 65535)
        throw ConfigError(
            QStringLiteral("%1: '%2' is not a port number from 0 to 65535").arg(origin, text));
    return quint16(port);
}

quint32 parseMaxFrame(const QString &text, const QString &origin)
{
    bool ok = false;
    const qulonglong value = text.toULongLong(&ok);
    if (!ok || value < MinimumMaxFrame || value > wire::DefaultMaxFrame)
        throw ConfigError(QStringLiteral("%1: '%2' is not a byte count from %3 to %4")
                              .arg(origin, text)
                              .arg(MinimumMaxFrame)
                              .arg(wire::DefaultMaxFrame));
    return quint32(value);
}

int parseBounded(const QString &text, const QString &origin, int minimum, int maximum,
                 const QString &unit)
{
    bool ok = false;
    const int value = text.toInt(&ok);
    if (!ok || value < minimum || value > maximum)
        throw ConfigError(QStringLiteral("%1: '%2' is not %3 from %4 to %5")
                              .arg(origin, text, unit)
                              .arg(minimum)
                              .arg(maximum));
    return value;
}

int parseMaxConnections(const QString &text, const QString &origin)
{
    return parseBounded(text, origin, 1, 100000, QStringLiteral("a number of connections"));
}

int parseMaxPerAddress(const QString &text, const QString &origin)
{
    return parseBounded(text, origin, 1, 100000, QStringLiteral("a number of connections"));
}

int parseIdleTimeout(const QString &text, const QString &origin)
{
    return parseBounded(text, origin, 1, 7 * 24 * 3600, QStringLiteral("a number of seconds"));
}

int parseMaxRate(const QString &text, const QString &origin)
{
    return parseBounded(text, origin, 1, 1000000,
                        QStringLiteral("a number of requests per second"));
}

int parseLoginTimeout(const QString &text, const QString &origin)
{
    return parseBounded(text, origin, 1, 3600, QStringLiteral("a number of seconds"));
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
    // Never quoted: without its '=' the text may be a bare token.
    const qsizetype eq = text.indexOf(QLatin1Char('='));
    if (eq <= 0)
        throw ConfigError(QStringLiteral("%1: a token must be written NAME=TOKEN, the "
                                         "administrator's name then the token")
                              .arg(origin));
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

// Everything the settings say, in the order given; the tokens are resolved
// once every setting is known, so that --allow-insecure-tokens-file applies
// to a tokens file named anywhere.
struct Draft
{
    ServerConfig config;
    struct TokenSource
    {
        QString file;  // a tokens file, or
        QString entry; // NAME=TOKEN
        QString origin;
    };
    QList<TokenSource> tokenSources;
};

enum class Kind
{
    Value,  // a value on the command line and in the file
    Path,   // a file name; in the file, relative to the file
    Switch, // no value on the command line, true or false in the file
    List    // repeatable; in the file, several separated by commas
};

/// One setting: its option, its key in the sectioned INI file (the option's
/// own name is also read as a key without a section, as older files have
/// it), and what a value does.
struct Setting
{
    QStringList names; // the option's name first, then older names
    QString iniKey;    // "section/key"
    Kind kind;
    QString valueName;
    QString description;
    void (*apply)(Draft &draft, const QString &value, const QString &origin);
};

const QList<Setting> &settings()
{
    static const QList<Setting> table{
        {{QStringLiteral("db")},
         QStringLiteral("database/connection"),
         Kind::Value,
         QStringLiteral("conn"),
         QStringLiteral("Database: sqlite:/path/file.db or "
                        "postgres://user:password@host:port/dbname."),
         [](Draft &d, const QString &value, const QString &origin) {
             try {
                 parseConnectionString(value);
             } catch (const ConnectionStringError &e) {
                 throw ConfigError(QStringLiteral("%1: %2").arg(origin, e.message()));
             }
             d.config.database = value;
         }},
        {{QStringLiteral("host")},
         QStringLiteral("server/host"),
         Kind::Value,
         QStringLiteral("address"),
         QStringLiteral("Address to listen on (default 127.0.0.1)."),
         [](Draft &d, const QString &value, const QString &) { d.config.host = value; }},
        {{QStringLiteral("port")},
         QStringLiteral("server/port"),
         Kind::Value,
         QStringLiteral("port"),
         QStringLiteral("Port to listen on (default 5211; 0: any free port)."),
         [](Draft &d, const QString &value, const QString &origin) {
             d.config.port = parsePort(value, origin);
         }},
        {{QStringLiteral("allow-remote-plaintext"), QStringLiteral("allow-remote")},
         QStringLiteral("server/allow-remote-plaintext"),
         Kind::Switch,
         {},
         QStringLiteral("Allow a non-loopback --host without TLS (connections not encrypted)."),
         [](Draft &d, const QString &value, const QString &origin) {
             d.config.allowRemote = parseBool(value, origin);
         }},
        {{QStringLiteral("tls-cert")},
         QStringLiteral("tls/cert"),
         Kind::Path,
         QStringLiteral("file"),
         QStringLiteral("PEM file of the server certificate (and its chain); with --tls-key, "
                        "clients must speak TLS."),
         [](Draft &d, const QString &value, const QString &) { d.config.tlsCert = value; }},
        {{QStringLiteral("tls-key")},
         QStringLiteral("tls/key"),
         Kind::Path,
         QStringLiteral("file"),
         QStringLiteral("PEM file of the certificate's private key (not encrypted)."),
         [](Draft &d, const QString &value, const QString &) { d.config.tlsKey = value; }},
        {{QStringLiteral("max-frame")},
         QStringLiteral("limits/max-frame"),
         Kind::Value,
         QStringLiteral("bytes"),
         QStringLiteral("Largest accepted request in bytes (default %1).")
             .arg(wire::DefaultMaxFrame),
         [](Draft &d, const QString &value, const QString &origin) {
             d.config.maxFrame = parseMaxFrame(value, origin);
         }},
        {{QStringLiteral("max-connections")},
         QStringLiteral("limits/max-connections"),
         Kind::Value,
         QStringLiteral("n"),
         QStringLiteral("Simultaneous connections (default %1); more are refused.")
             .arg(DefaultMaxConnections),
         [](Draft &d, const QString &value, const QString &origin) {
             d.config.maxConnections = parseMaxConnections(value, origin);
         }},
        {{QStringLiteral("max-per-address")},
         QStringLiteral("limits/max-per-address"),
         Kind::Value,
         QStringLiteral("n"),
         QStringLiteral("Simultaneous connections from one address, an IPv6 /64 counting as one "
                        "(default %1); more are refused.")
             .arg(DefaultMaxPerAddress),
         [](Draft &d, const QString &value, const QString &origin) {
             d.config.maxPerAddress = parseMaxPerAddress(value, origin);
         }},
        {{QStringLiteral("max-rate")},
         QStringLiteral("limits/max-rate"),
         Kind::Value,
         QStringLiteral("n"),
         QStringLiteral("Requests per second of one connection (default %1); more are "
                        "answered TooManyRequests.")
             .arg(DefaultMaxRate),
         [](Draft &d, const QString &value, const QString &origin) {
             d.config.maxRate = parseMaxRate(value, origin);
         }},
        {{QStringLiteral("login-timeout")},
         QStringLiteral("limits/login-timeout"),
         Kind::Value,
         QStringLiteral("seconds"),
         QStringLiteral("Seconds a connection has to log in (default %1).")
             .arg(DefaultLoginTimeout),
         [](Draft &d, const QString &value, const QString &origin) {
             d.config.loginTimeout = parseLoginTimeout(value, origin);
         }},
        {{QStringLiteral("idle-timeout")},
         QStringLiteral("limits/idle-timeout"),
         Kind::Value,
         QStringLiteral("seconds"),
         QStringLiteral("Seconds a logged-in connection may go without a request (default %1).")
             .arg(DefaultIdleTimeout),
         [](Draft &d, const QString &value, const QString &origin) {
             d.config.idleTimeout = parseIdleTimeout(value, origin);
         }},
        {{QStringLiteral("tokens-file")},
         QStringLiteral("auth/tokens-file"),
         Kind::Path,
         QStringLiteral("file"),
         QStringLiteral("File of 'NAME TOKEN' lines, readable only by its owner (chmod 600)."),
         [](Draft &d, const QString &value, const QString &origin) {
             d.tokenSources.append({value, {}, origin});
         }},
        {{QStringLiteral("allow-insecure-tokens-file")},
         QStringLiteral("auth/allow-insecure-tokens-file"),
         Kind::Switch,
         {},
         QStringLiteral("Read a tokens file that other users may read or change (warns)."),
         [](Draft &d, const QString &value, const QString &origin) {
             d.config.allowInsecureTokensFile = parseBool(value, origin);
         }},
        {{QStringLiteral("token")},
         QStringLiteral("auth/token"),
         Kind::List,
         QStringLiteral("name=token"),
         QStringLiteral("An administrator's name and access token, written NAME=TOKEN "
                        "(repeatable; the host takes the TOKEN alone)."),
         [](Draft &d, const QString &value, const QString &origin) {
             d.tokenSources.append({{}, value, origin});
         }},
    };
    return table;
}

// What --help says about the file, from the table.
QString iniHelp()
{
    QStringList sections;
    QHash<QString, QStringList> keys;
    for (const Setting &setting : settings()) {
        const QString section = setting.iniKey.section(QLatin1Char('/'), 0, 0);
        if (!sections.contains(section))
            sections.append(section);
        keys[section].append(setting.iniKey.section(QLatin1Char('/'), 1));
    }
    QString text = QStringLiteral(
        "Configuration file (--config): the settings of the options, in sections; the "
        "command line wins.\nFile names in it are relative to the file. Keys without a section "
        "named like the options\n(db=, port=, ...) are read too.\n");
    for (const QString &section : std::as_const(sections))
        text += QStringLiteral("  [%1] %2\n").arg(section, keys[section].join(QLatin1Char(' ')));
    return text;
}

// Everything the config file says, applied before the command line.
void readConfigFile(const QString &path, Draft &draft)
{
    if (!QFileInfo(path).isReadable())
        throw ConfigError(QStringLiteral("cannot read the config file '%1'").arg(path));
    QSettings ini(path, QSettings::IniFormat);
    if (ini.status() != QSettings::NoError)
        throw ConfigError(QStringLiteral("the config file '%1' is not a valid INI file").arg(path));
    const QStringList keys = ini.allKeys();
    for (const QString &key : keys) {
        const auto known = std::find_if(settings().cbegin(), settings().cend(), [&](const auto &s) {
            return s.iniKey == key || s.names.contains(key);
        });
        if (known == settings().cend()) {
            QStringList names;
            for (const Setting &setting : settings())
                names.append(setting.iniKey);
            throw ConfigError(QStringLiteral("%1: unknown key '%2' (known: %3)")
                                  .arg(path, key, names.join(QStringLiteral(", "))));
        }
    }
    // In the table's order, whatever the file's, so that the file and the
    // command line combine the same way.
    for (const Setting &setting : settings()) {
        for (const QString &key : QStringList{setting.iniKey} + setting.names) {
            if (!ini.contains(key))
                continue;
            const QString origin = QStringLiteral("%1 [%2]").arg(path, key);
            const QVariant value = ini.value(key);
            QStringList values = value.toStringList();
            // QSettings splits an unquoted value at its commas; only a list
            // may have them.
            if (value.typeId() == QMetaType::QStringList && setting.kind != Kind::List)
                throw ConfigError(
                    QStringLiteral("%1: the value contains a comma; put it in quotes").arg(origin));
            for (QString &one : values) {
                one = one.trimmed();
                if (setting.kind == Kind::Path && QFileInfo(one).isRelative())
                    one = QFileInfo(path).dir().filePath(one);
                setting.apply(draft, one, origin);
            }
        }
    }
}

} // namespace

QList<QPair<QString, QString>> readTokensFile(const QString &path, bool allowInsecure)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        throw ConfigError(
            QStringLiteral("cannot read the tokens file '%1': %2").arg(path, file.errorString()));
    // As ssh does with keys: a token others can read is no longer a secret,
    // and one others can write lets them add their own.
    constexpr QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup |
                                          QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;
    const QFile::Permissions permissions = file.permissions();
    if (permissions & others) {
        const int bits = int(permissions.toInt());
        const QString mode =
            QStringLiteral("%1%2%3").arg((bits >> 12) & 7).arg((bits >> 4) & 7).arg(bits & 7);
        if (!allowInsecure)
            throw ConfigError(QStringLiteral("the tokens file '%1' is open to other users (mode "
                                             "%2); make it private with: chmod 600 %1")
                                  .arg(path, mode));
        qCWarning(lcServer,
                  "the tokens file '%s' is open to other users (mode %s); read anyway "
                  "as --allow-insecure-tokens-file says",
                  qUtf8Printable(path), qUtf8Printable(mode));
    }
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
        hasPassword = !parseConnectionString(database).password.isEmpty();
    } catch (const ConnectionStringError &) {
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
    cli::CommandLine command(QStringLiteral("quv-server"),
                             QStringLiteral("Application server of the warehouse's access "
                                            "control."));
    const QCommandLineOption config(QStringLiteral("config"),
                                    QStringLiteral("INI file with the same settings (see below)."),
                                    QStringLiteral("file"));
    command.addOption(config);
    QList<QCommandLineOption> options;
    for (const Setting &setting : settings())
        options.append(
            setting.kind == Kind::Switch
                ? QCommandLineOption(setting.names, setting.description)
                : QCommandLineOption(setting.names, setting.description, setting.valueName));
    command.addOptions(options);
    command.addCommand(
        QStringLiteral("audit"),
        QStringLiteral("List the audit trail of changes (quv-server audit --help)."));
    command.setEpilogue(iniHelp());

    CommandLine result;
    const cli::CommandLine::Outcome outcome = command.read(arguments);
    switch (outcome.action) {
    case cli::CommandLine::Outcome::Action::Usage:
        throw ConfigError(outcome.text);
    case cli::CommandLine::Outcome::Action::Help:
    case cli::CommandLine::Outcome::Action::Version:
        result.printAndExit = outcome.text;
        return result;
    case cli::CommandLine::Outcome::Action::Run:
        break;
    }

    Draft draft;
    if (command.isSet(config))
        readConfigFile(command.value(config), draft);
    for (qsizetype i = 0; i < settings().size(); ++i) {
        const Setting &setting = settings()[i];
        const QCommandLineOption &option = options[i];
        if (!command.isSet(option))
            continue;
        const QString origin = QStringLiteral("--%1").arg(setting.names.first());
        if (setting.kind == Kind::Switch) {
            setting.apply(draft, QStringLiteral("true"), origin);
            continue;
        }
        const QStringList values = command.values(option);
        for (const QString &value : values)
            setting.apply(draft, value, origin);
    }
    ServerConfig &c = draft.config;
    for (const Draft::TokenSource &source : std::as_const(draft.tokenSources)) {
        if (!source.file.isEmpty())
            for (const auto &entry : readTokensFile(source.file, c.allowInsecureTokensFile))
                addToken(c.tokens, entry);
        else
            addToken(c.tokens, parseTokenOption(source.entry, source.origin));
    }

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
    result.config = c;
    const QCommandLineOption &db = options[0];
    const QCommandLineOption &token = options.last();
    result.warnings = commandLineSecretWarnings(command.isSet(db) ? command.value(db) : QString(),
                                                command.isSet(token));
    return result;
}

} // namespace quv::server
