#include "framework/data/dbgeral.h"

#include "contracts/connectionstring.h"
#include "db/sqlitesettings.h"
#include "framework/data/dataset.h"
#include "framework/data/rowfeed.h"

#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>

TdtmDBGeral *dtmDBGeral = nullptr;

namespace {

struct Target
{
    QString driver;
    QString database;
    QString host;
    int port = -1;
    QString user;
    QString password;
    QString options;
};

// Only the shape is checked here, by the same reader as the server's and
// the tools'; whether the database is reachable is the driver's to say when
// it opens. The text is never quoted: it may hold a password.
Target parse(const QString &connectionString)
{
    quv::ConnectionString parsed;
    try {
        parsed = quv::parseConnectionString(connectionString);
    } catch (const quv::ConnectionStringError &error) {
        throw EDatabaseError(
            QStringLiteral("A configuração do banco de dados compartilhado não foi reconhecida. "
                           "Use sqlite:/caminho/arquivo.db ou "
                           "postgres://usuario:senha@servidor:porta/banco."),
            error.message());
    }
    Target target;
    target.database = parsed.database;
    if (parsed.driver == quv::ConnectionString::Driver::Sqlite) {
        target.driver = QStringLiteral("QSQLITE");
        target.database = parsed.path;
        // Another process (the application server) may be writing the same
        // file: wait for its locks instead of failing at once. Opened as a
        // URI whose mode never creates the file: a mistyped path must not
        // leave an empty database behind.
        target.options = QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000;QSQLITE_OPEN_URI");
        return target;
    }
    target.driver = QStringLiteral("QPSQL");
    target.host = parsed.host;
    target.port = parsed.port;
    target.user = parsed.user;
    target.password = parsed.password;
    QStringList options;
    bool timeout = false;
    for (const auto &[name, value] : std::as_const(parsed.options)) {
        options.append(name + QLatin1Char('=') + value);
        timeout = timeout || name == QLatin1String("connect_timeout");
    }
    // Without a limit an unreachable server holds the host for minutes.
    if (!timeout)
        options.append(QStringLiteral("connect_timeout=10"));
    target.options = options.join(QLatin1Char(';'));
    return target;
}

// The database as a technician names it, never with its password.
QString describe(const Target &target)
{
    if (target.driver == QLatin1String("QSQLITE"))
        return QStringLiteral("sqlite:") + target.database;
    return QStringLiteral("postgres://%1%2:%3/%4")
        .arg(target.user.isEmpty() ? QString() : target.user + QLatin1Char('@'), target.host,
             target.port > 0 ? QString::number(target.port) : QStringLiteral("5432"),
             target.database);
}

// What a refused open means to the user. The driver's words (English, from
// libpq or SQLite) only pick the case; they go to the details.
QString openFailure(const Target &target, const QString &driverText)
{
    const auto says = [&driverText](const char *piece) {
        return driverText.contains(QLatin1String(piece), Qt::CaseInsensitive);
    };
    if (target.driver == QLatin1String("QSQLITE"))
        return QStringLiteral("O arquivo %1 não pôde ser aberto como banco de dados "
                              "compartilhado. Verifique se ele é um banco de dados do QUV e se "
                              "você pode lê-lo e gravá-lo.")
            .arg(target.database);
    if (says("connection refused"))
        return QStringLiteral("O servidor do banco de dados compartilhado recusou a conexão. "
                              "Verifique se ele está em execução e se o servidor e a porta "
                              "configurados estão certos.");
    if (says("password authentication failed") || says("pg_hba.conf") ||
        (says("role") && says("does not exist")))
        return QStringLiteral("O banco de dados compartilhado recusou o usuário ou a senha "
                              "configurados. Verifique-os na configuração do banco de dados.");
    if (says("database") && says("does not exist"))
        return QStringLiteral("O banco de dados %1 não existe no servidor. Verifique o nome na "
                              "configuração ou crie-o com quv-db create.")
            .arg(target.database);
    if (says("timeout") || says("could not translate host name") || says("unreachable") ||
        says("no route to host") || says("name or service not known"))
        return QStringLiteral("O servidor do banco de dados compartilhado não pode ser "
                              "alcançado. Verifique a rede e o servidor configurado.");
    return QStringLiteral("Não foi possível abrir o banco de dados compartilhado. Verifique a "
                          "configuração do banco de dados.");
}

} // namespace

TdtmDBGeral::TdtmDBGeral(QObject *owner, const QString &connectionName)
    : QObject(owner), m_connectionName(connectionName)
{
    setObjectName(QStringLiteral("dtmDBGeral"));
}

TdtmDBGeral::~TdtmDBGeral()
{
    Close();
}

void TdtmDBGeral::Open(const QString &connectionString)
{
    const Target given = parse(connectionString);
    const QString where = describe(given);
    Target target = given;
    if (target.driver == QLatin1String("QSQLITE")) {
        const QFileInfo file(target.database);
        if (!file.exists())
            throw EDatabaseError(
                QStringLiteral("O arquivo do banco de dados compartilhado %1 não existe. Para "
                               "criá-lo: quv-db create --db sqlite:%1")
                    .arg(file.absoluteFilePath()),
                where + QStringLiteral(": arquivo inexistente"));
        target.database =
            QUrl::fromLocalFile(file.absoluteFilePath()).toString(QUrl::FullyEncoded) +
            QStringLiteral("?mode=rw");
    }
    Close();
    if (target.driver == QLatin1StringView("QSQLITE"))
        quv::db::applySqliteSettings();
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(target.driver, m_connectionName);
        if (!db.isValid()) {
            db = QSqlDatabase();
            QSqlDatabase::removeDatabase(m_connectionName);
            throw EDatabaseError(
                QStringLiteral("O suporte a este banco de dados não está instalado neste "
                               "computador."),
                QStringLiteral("driver Qt SQL %1 indisponível").arg(target.driver));
        }
        db.setDatabaseName(target.database);
        if (!target.host.isEmpty())
            db.setHostName(target.host);
        if (target.port > 0)
            db.setPort(target.port);
        if (!target.user.isEmpty())
            db.setUserName(target.user);
        if (!target.password.isEmpty())
            db.setPassword(target.password);
        db.setConnectOptions(target.options);
        QString error;
        if (!db.open()) {
            error = db.lastError().text();
        } else if (target.driver == QLatin1String("QSQLITE")) {
            QSqlQuery pragma(db);
            if (!pragma.exec(QStringLiteral("PRAGMA foreign_keys=ON")))
                error = pragma.lastError().text();
        }
        if (!error.isEmpty()) {
            db.close();
            db = QSqlDatabase();
            QSqlDatabase::removeDatabase(m_connectionName);
            throw EDatabaseError(openFailure(given, error), where + QStringLiteral(": ") + error);
        }
    }
}

void TdtmDBGeral::Close()
{
    if (!QSqlDatabase::contains(m_connectionName))
        return;
    // The queries' loaders were cloned from this connection: they go first,
    // and the next clone takes whatever the connection is opened with next.
    TRowFeed::ReleaseConnections(m_connectionName);
    {
        QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(m_connectionName);
}

bool TdtmDBGeral::Connected() const
{
    return QSqlDatabase::contains(m_connectionName) &&
           QSqlDatabase::database(m_connectionName, false).isOpen();
}

QSqlDatabase TdtmDBGeral::adcGeral() const
{
    return QSqlDatabase::database(m_connectionName, false);
}
