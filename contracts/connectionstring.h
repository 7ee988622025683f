#pragma once

// The connection strings of the shared database, read the same way by every
// program (server, host, tools):
//   sqlite:/path/to/file.db          (sqlite:///path/to/file.db too)
//   postgres://user:password@host:port/dbname?name=value&...   (or postgresql://)
//
// A password may hold any character. The user information ends at the last
// '@', the user name at its first ':', and %XX escapes are decoded in every
// part, so "p%40ss" and "p@ss" are the same password; a '%' that starts no
// escape is kept as it is, and a literal "%41" must be written "%2541".
// Nothing made from a connection string ever shows its password: display()
// leaves it out, and the errors say what is wrong without quoting the text.

#include <QList>
#include <QPair>
#include <QString>

#include <stdexcept>

namespace quv {

struct ConnectionString
{
    enum class Driver
    {
        Sqlite,
        Postgres
    };

    Driver driver = Driver::Sqlite;
    QString path; // SQLite file
    QString host;
    int port = 5432;
    QString user;
    QString password;
    QString database;
    /// The options after '?', decoded, in order.
    QList<QPair<QString, QString>> options;

    /// The connection string without the password or the options, for
    /// messages and logs.
    QString display() const;
};

/// A connection string that cannot be read. The message names the part that
/// is wrong and never quotes the text.
class ConnectionStringError : public std::runtime_error
{
public:
    explicit ConnectionStringError(const QString &message)
        : std::runtime_error(message.toStdString())
    {
    }
    QString message() const { return QString::fromStdString(what()); }
};

ConnectionString parseConnectionString(const QString &text);

/// The usual forms, for messages.
inline constexpr char ConnectionStringForms[] =
    "sqlite:/path/to/file.db or postgres://user:password@host:port/dbname";

} // namespace quv
