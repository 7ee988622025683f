// quv-db: creates the warehouse's schema and fills it with generated data.

#include "db/connection.h"
#include "db/dialect.h"
#include "db/warehouse.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTextStream>

namespace {

QTextStream &out()
{
    static QTextStream stream(stdout);
    return stream;
}

QTextStream &err()
{
    static QTextStream stream(stderr);
    return stream;
}

int create(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Creates the access-control schema and fills it with a generated warehouse."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("create"), QStringLiteral("The command."));
    const QCommandLineOption dbOption(
        QStringLiteral("db"),
        QStringLiteral(
            "Database: sqlite:/path/to/file.db or postgres://user:password@host:port/db."),
        QStringLiteral("conn"));
    const QCommandLineOption sizeOption(
        QStringLiteral("size"),
        QStringLiteral("demo (default), large, large-tenth (also small-large) or huge."),
        QStringLiteral("size"), QStringLiteral("demo"));
    const QCommandLineOption forceOption(
        QStringLiteral("force"),
        QStringLiteral("Drop the warehouse's tables first when the database has any."));
    parser.addOptions({dbOption, sizeOption, forceOption});
    parser.process(arguments);

    if (!parser.isSet(dbOption)) {
        err() << "quv-db create: --db is required\n";
        return 2;
    }
    const auto size = quv::db::warehouseSizeFromName(parser.value(sizeOption));
    if (!size) {
        err() << "quv-db create: unknown size '" << parser.value(sizeOption)
              << "'; expected demo, large, large-tenth or huge\n";
        return 2;
    }

    QElapsedTimer timer;
    timer.start();
    try {
        const quv::db::ConnectionInfo info = quv::db::parseConnectionString(parser.value(dbOption));
        if (!info.password.isEmpty())
            err() << "quv-db create: warning: the password in --db is in the process list, where "
                     "every local user can read it; leave it out and put it in PGPASSFILE "
                     "(~/.pgpass) instead\n";
        const QString name = QStringLiteral("quv-db");
        {
            QSqlDatabase db = quv::db::openDatabase(info, name, quv::db::OpenMode::Create);
            out() << "creating the " << quv::db::warehouseSizeName(*size) << " warehouse in "
                  << info.display() << " (" << quv::db::Dialect::of(db).name() << ")\n";
            out().flush();
            quv::db::WarehouseOptions options;
            options.size = *size;
            options.force = parser.isSet(forceOption);
            options.progress = [](const QString &line) {
                out() << "  " << line << '\n';
                out().flush();
            };
            const quv::db::WarehouseCounts counts = quv::db::createWarehouse(db, options);
            out() << "done: " << counts.total() << " rows in " << timer.elapsed() / 1000.0
                  << " s\n";
        }
        quv::db::closeDatabase(name);
    } catch (const quv::db::DbError &e) {
        err() << "quv-db create: " << e.message() << '\n';
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quv-db"));
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() >= 2 && arguments[1] == QLatin1StringView("create"))
        return create(arguments);
    err() << "usage: quv-db create --db <conn> [--size demo|large|large-tenth|huge] [--force]\n"
             "  conn: sqlite:/path/to/file.db or postgres://user:password@host:port/dbname\n";
    return arguments.size() >= 2 && (arguments[1] == QLatin1StringView("--help") ||
                                     arguments[1] == QLatin1StringView("-h"))
               ? 0
               : 2;
}
