#include "framework/data/dbgeral.h"

#include "framework/data/dataset.h"
#include "framework/data/rowfeed.h"

#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>
#include <QUrlQuery>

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

// Only the scheme and the shape are checked here; whether the database is
// reachable is the driver's to say when it opens.
Target parse(const QString &connectionString)
{
    Target target;
    const QString text = connectionString.trimmed();
    if (text.startsWith(QLatin1String("sqlite:"), Qt::CaseInsensitive)) {
        target.driver = QStringLiteral("QSQLITE");
        target.database = text.mid(int(qstrlen("sqlite:")));
        if (target.database.startsWith(QLatin1String("//")))
            target.database = target.database.mid(2);
        if (target.database.isEmpty())
            throw EDatabaseError(
                QStringLiteral("Cadeia de conexão sem arquivo de banco: %1").arg(text));
        // Another process (the application server) may be writing the same
        // file: wait for its locks instead of failing at once.
        target.options = QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000");
        return target;
    }
    const QUrl url(text, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() ||
        (scheme != QLatin1String("postgres") && scheme != QLatin1String("postgresql")))
        throw EDatabaseError(
            QStringLiteral("Cadeia de conexão não reconhecida: %1 (use sqlite:/arquivo.db ou "
                           "postgres://usuario:senha@servidor:porta/banco)")
                .arg(QString(text).replace(QRegularExpression(QStringLiteral(":[^:@/]*@")),
                                           QStringLiteral(":***@"))));
    target.driver = QStringLiteral("QPSQL");
    target.database = url.path().mid(1);
    if (target.database.isEmpty())
        throw EDatabaseError(QStringLiteral("Cadeia de conexão sem nome de banco de dados."));
    target.host = url.host();
    target.port = url.port(-1);
    target.user = url.userName();
    target.password = url.password();
    QStringList options;
    const auto items = QUrlQuery(url).queryItems(QUrl::FullyDecoded);
    for (const auto &item : items)
        options.append(item.first + QLatin1Char('=') + item.second);
    target.options = options.join(QLatin1Char(';'));
    return target;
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
    const Target target = parse(connectionString);
    Close();
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(target.driver, m_connectionName);
        if (!db.isValid()) {
            db = QSqlDatabase();
            QSqlDatabase::removeDatabase(m_connectionName);
            throw EDatabaseError(
                QStringLiteral("Driver de banco de dados %1 indisponível.").arg(target.driver));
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
            throw EDatabaseError(
                QStringLiteral("Não foi possível abrir o banco de dados: %1").arg(error));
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
