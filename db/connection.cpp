#include "db/connection.h"

#include "db/dialect.h"

#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>

namespace quv::db {

namespace {

const QString SqlitePrefix = QStringLiteral("sqlite:");

ConnectionInfo parsePostgres(const QString &text)
{
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid())
        throw DbError(
            QStringLiteral("invalid PostgreSQL connection string: %1").arg(url.errorString()));
    ConnectionInfo info;
    info.driver = Driver::Postgres;
    info.host = url.host();
    if (info.host.isEmpty())
        throw DbError(QStringLiteral("PostgreSQL connection string without a host; expected "
                                     "postgres://user:password@host:port/dbname"));
    info.port = url.port(5432);
    if (info.port <= 0 || info.port > 65535)
        throw DbError(QStringLiteral("PostgreSQL port out of range in the connection string"));
    info.user = url.userName(QUrl::FullyDecoded);
    info.password = url.password(QUrl::FullyDecoded);
    QString path = url.path(QUrl::FullyDecoded);
    if (path.startsWith(QLatin1Char('/')))
        path.remove(0, 1);
    if (path.isEmpty() || path.contains(QLatin1Char('/')))
        throw DbError(QStringLiteral("PostgreSQL connection string must name one database after "
                                     "the host, as in postgres://user:password@host:port/dbname"));
    info.database = path;
    if (url.hasQuery() || url.hasFragment())
        throw DbError(QStringLiteral("PostgreSQL connection string must not carry options after "
                                     "the database name"));
    return info;
}

} // namespace

QString ConnectionInfo::display() const
{
    if (driver == Driver::Sqlite)
        return SqlitePrefix + path;
    QString text = QStringLiteral("postgres://");
    if (!user.isEmpty())
        text += user + QLatin1Char('@');
    return text + host + QLatin1Char(':') + QString::number(port) + QLatin1Char('/') + database;
}

QString ConnectionInfo::toString() const
{
    if (driver == Driver::Sqlite)
        return SqlitePrefix + path;
    QUrl url;
    url.setScheme(QStringLiteral("postgres"));
    url.setHost(host);
    url.setPort(port);
    url.setUserName(user);
    url.setPassword(password);
    url.setPath(QLatin1Char('/') + database);
    return url.toString();
}

ConnectionInfo parseConnectionString(const QString &text)
{
    if (text.startsWith(SqlitePrefix)) {
        ConnectionInfo info;
        info.driver = Driver::Sqlite;
        info.path = text.mid(SqlitePrefix.size());
        if (info.path.isEmpty())
            throw DbError(QStringLiteral("SQLite connection string without a file path; expected "
                                         "sqlite:/path/to/file.db"));
        return info;
    }
    if (text.startsWith(QLatin1StringView("postgres://")) ||
        text.startsWith(QLatin1StringView("postgresql://")))
        return parsePostgres(text);
    throw DbError(
        QStringLiteral("unknown database connection string '%1'; expected "
                       "sqlite:/path/to/file.db or postgres://user:password@host:port/dbname")
            .arg(text));
}

QSqlDatabase openDatabase(const ConnectionInfo &info, const QString &connectionName, OpenMode mode)
{
    const Dialect dialect(info.driver);
    if (!QSqlDatabase::isDriverAvailable(dialect.qtDriverName()))
        throw DbError(QStringLiteral("the Qt SQL driver %1 is not installed (Debian package %2)")
                          .arg(dialect.qtDriverName(), info.driver == Driver::Sqlite
                                                           ? QStringLiteral("libqt6sql6-sqlite")
                                                           : QStringLiteral("libqt6sql6-psql")));
    const bool memory = info.driver == Driver::Sqlite && info.path == QLatin1StringView(":memory:");
    if (info.driver == Driver::Sqlite && mode != OpenMode::Create && !memory &&
        !QFileInfo::exists(info.path))
        throw DbError(QStringLiteral("the database file %1 does not exist; create it with: "
                                     "quv-db create --db sqlite:%1")
                          .arg(QFileInfo(info.path).absoluteFilePath()));
    closeDatabase(connectionName);
    QSqlDatabase db = QSqlDatabase::addDatabase(dialect.qtDriverName(), connectionName);
    if (info.driver == Driver::Sqlite) {
        // Readers and the writer of one file wait for each other briefly
        // instead of failing at once.
        QString options = QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000");
        if (memory || mode == OpenMode::Create) {
            db.setDatabaseName(info.path);
        } else {
            // As a URI whose mode cannot create the file, so that a file
            // removed since the check above is not made again.
            db.setDatabaseName(QUrl::fromLocalFile(QFileInfo(info.path).absoluteFilePath())
                                   .toString(QUrl::FullyEncoded) +
                               (mode == OpenMode::ReadOnly ? QStringLiteral("?mode=ro")
                                                           : QStringLiteral("?mode=rw")));
            options += QStringLiteral(";QSQLITE_OPEN_URI");
            if (mode == OpenMode::ReadOnly)
                options += QStringLiteral(";QSQLITE_OPEN_READONLY");
        }
        db.setConnectOptions(options);
    } else {
        db.setHostName(info.host);
        db.setPort(info.port);
        db.setUserName(info.user);
        db.setPassword(info.password);
        db.setDatabaseName(info.database);
        db.setConnectOptions(QStringLiteral("connect_timeout=10"));
    }
    if (!db.open()) {
        const QString reason = db.lastError().text();
        db = QSqlDatabase();
        closeDatabase(connectionName);
        throw DbError(QStringLiteral("cannot open %1: %2").arg(info.display(), reason));
    }
    QStringList setup = dialect.sessionSetup();
    if (mode == OpenMode::ReadOnly && info.driver == Driver::Postgres)
        setup << QStringLiteral("SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY");
    for (const QString &statement : std::as_const(setup)) {
        QSqlQuery query(db);
        if (!query.exec(statement)) {
            const QString reason = query.lastError().text();
            query = QSqlQuery();
            db = QSqlDatabase();
            closeDatabase(connectionName);
            throw DbError(QStringLiteral("cannot prepare the session on %1 (%2): %3")
                              .arg(info.display(), statement, reason));
        }
    }
    return db;
}

QSqlDatabase openDatabase(const QString &connectionString, const QString &connectionName,
                          OpenMode mode)
{
    return openDatabase(parseConnectionString(connectionString), connectionName, mode);
}

bool recoverConnection(QSqlDatabase db)
{
    {
        QSqlQuery probe(db);
        if (db.isOpen() && probe.exec(QStringLiteral("SELECT 1")))
            return true;
    }
    db.close();
    if (!db.open())
        return false;
    const QStringList setup = Dialect::of(db).sessionSetup();
    for (const QString &statement : setup) {
        QSqlQuery query(db);
        if (!query.exec(statement))
            return false;
    }
    return true;
}

void closeDatabase(const QString &connectionName)
{
    if (!QSqlDatabase::contains(connectionName))
        return;
    {
        QSqlDatabase db = QSqlDatabase::database(connectionName, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(connectionName);
}

} // namespace quv::db
