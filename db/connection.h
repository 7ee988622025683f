#pragma once

#include <QSqlDatabase>
#include <QString>
#include <QStringList>

#include <stdexcept>

namespace quv::db {

/// A database failure with a message fit for a log or a terminal: what was
/// attempted and what the driver said.
class DbError : public std::runtime_error
{
public:
    explicit DbError(const QString &message) : std::runtime_error(message.toStdString()) {}
    QString message() const { return QString::fromStdString(what()); }
};

enum class Driver
{
    Sqlite,
    Postgres
};

/// Where a database lives, parsed from a connection string as every program
/// reads it (contracts/connectionstring.h):
///   sqlite:/path/to/file.db
///   postgres://user:password@host:port/dbname   (or postgresql://)
struct ConnectionInfo
{
    Driver driver = Driver::Sqlite;
    QString path; // SQLite file
    QString host;
    int port = 5432;
    QString user;
    QString password;
    QString database;
    /// PostgreSQL connection options, "name=value" each.
    QStringList options;

    /// The connection string without the password, for messages.
    QString display() const;
    /// The connection string that parses back into this value.
    QString toString() const;
};

/// Raises DbError naming what is wrong with the text, never quoting it.
ConnectionInfo parseConnectionString(const QString &text);

/// How a database is opened. Only `quv-db create` may create a SQLite file:
/// every other program refuses a file that does not exist, so a mistyped
/// path never leaves an empty database behind.
enum class OpenMode
{
    Existing, ///< read and write; a missing SQLite file is refused
    Create,   ///< read and write; a missing SQLite file is created
    ReadOnly, ///< read only, for listings; a missing SQLite file is refused
};

/// Opens the database under `connectionName` (replacing an older connection
/// of that name) and prepares the session (foreign keys on for SQLite; a
/// read-only session for ReadOnly). Raises DbError when it cannot be opened,
/// naming the command that creates a missing SQLite file.
QSqlDatabase openDatabase(const ConnectionInfo &info, const QString &connectionName,
                          OpenMode mode = OpenMode::Existing);
QSqlDatabase openDatabase(const QString &connectionString, const QString &connectionName,
                          OpenMode mode = OpenMode::Existing);

/// After a failed statement: when the database no longer answers (its
/// server restarted, the network dropped), closes and reopens the connection
/// so that the next statement can work. False when it is still unusable.
bool recoverConnection(QSqlDatabase db);

/// Closes and forgets the connection; no QSqlDatabase copy of it may live on.
void closeDatabase(const QString &connectionName);

} // namespace quv::db
