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
        QStringLiteral("demo (default), large, or large-tenth (also small-large)."),
        QStringLiteral("size"), QStringLiteral("demo"));
    const QCommandLineOption forceOption(
        QStringLiteral("force"),
        QStringLiteral("Drop the warehouse's tables first when the database has any."));
    const QCommandLineOption auditRowsOption(
        QStringLiteral("audit-rows"),
        QStringLiteral("Also fill the audit trail with N generated changes that agree with the "
                       "generated grants (e.g. 1000000)."),
        QStringLiteral("N"), QStringLiteral("0"));
    parser.addOptions({dbOption, sizeOption, forceOption, auditRowsOption});
    parser.process(arguments);

    if (!parser.isSet(dbOption)) {
        err() << "quv-db create: --db is required\n";
        return 2;
    }
    const auto size = quv::db::warehouseSizeFromName(parser.value(sizeOption));
    if (!size) {
        err() << "quv-db create: unknown size '" << parser.value(sizeOption)
              << "'; expected demo, large or large-tenth\n";
        return 2;
    }
    bool countOk = false;
    const qint64 auditRows = parser.value(auditRowsOption).toLongLong(&countOk);
    if (!countOk || auditRows < 0 || auditRows > 100'000'000) {
        err() << "quv-db create: --audit-rows '" << parser.value(auditRowsOption)
              << "' is not a number of rows from 0 to 100000000\n";
        return 2;
    }

    QElapsedTimer timer;
    timer.start();
    try {
        const quv::db::ConnectionInfo info = quv::db::parseConnectionString(parser.value(dbOption));
        const QString name = QStringLiteral("quv-db");
        {
            QSqlDatabase db = quv::db::openDatabase(info, name, quv::db::OpenMode::Create);
            out() << "creating the " << quv::db::warehouseSizeName(*size) << " warehouse in "
                  << info.display() << " (" << quv::db::Dialect::of(db).name() << ")\n";
            out().flush();
            quv::db::WarehouseOptions options;
            options.size = *size;
            options.force = parser.isSet(forceOption);
            options.auditRows = auditRows;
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
    err() << "usage: quv-db create --db <conn> [--size demo|large|large-tenth] [--force] "
             "[--audit-rows N]\n"
             "  conn: sqlite:/path/to/file.db or postgres://user:password@host:port/dbname\n";
    return arguments.size() >= 2 && (arguments[1] == QLatin1StringView("--help") ||
                                     arguments[1] == QLatin1StringView("-h"))
               ? 0
               : 2;
}
