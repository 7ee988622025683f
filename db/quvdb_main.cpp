// quv-db: creates the warehouse's schema and fills it with generated data.

#include "contracts/cli.h"
#include "db/connection.h"
#include "db/dialect.h"
#include "db/warehouse.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTextStream>

namespace {

QTextStream &out()
{
    static QTextStream stream(stdout);
    return stream;
}

int create(const QStringList &arguments)
{
    quv::cli::CommandLine command(
        QStringLiteral("quv-db create"),
        QStringLiteral("Creates the access-control schema and fills it with a generated "
                       "warehouse, in one transaction."));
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
    const QCommandLineOption auditRowsOption(
        QStringLiteral("audit-rows"),
        QStringLiteral("Also fill the audit trail with N generated changes that agree with the "
                       "generated grants (e.g. 1000000)."),
        QStringLiteral("N"), QStringLiteral("0"));
    command.addOptions({dbOption, sizeOption, forceOption, auditRowsOption});

    return command.run(arguments, [&] {
        if (!command.isSet(dbOption))
            throw quv::cli::UsageError(QStringLiteral("--db is required"));
        const auto size = quv::db::warehouseSizeFromName(command.value(sizeOption));
        if (!size)
            throw quv::cli::UsageError(QStringLiteral("unknown size '%1'; expected demo, large, "
                                                      "large-tenth or huge")
                                           .arg(command.value(sizeOption)));
        quv::db::ConnectionInfo info;
        try {
            info = quv::db::parseConnectionString(command.value(dbOption));
        } catch (const quv::db::DbError &e) {
            throw quv::cli::UsageError(QStringLiteral("--db: %1").arg(e.message()));
        }
        const qint64 auditRows = command.number(auditRowsOption, 0, 100'000'000);
        if (!info.password.isEmpty())
            QTextStream(stderr)
                << "quv-db create: warning: the password in --db is in the process list, where "
                   "every local user can read it; leave it out and put it in PGPASSFILE "
                   "(~/.pgpass) instead\n";

        QElapsedTimer timer;
        timer.start();
        const QString name = QStringLiteral("quv-db");
        {
            QSqlDatabase db = quv::db::openDatabase(info, name, quv::db::OpenMode::Create);
            out() << "creating the " << quv::db::warehouseSizeName(*size) << " warehouse in "
                  << info.display() << " (" << quv::db::Dialect::of(db).name() << ")\n";
            out().flush();
            quv::db::WarehouseOptions options;
            options.size = *size;
            options.force = command.isSet(forceOption);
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
        return quv::cli::ExitSuccess;
    });
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quv-db"));
    QStringList arguments = QCoreApplication::arguments();
    if (arguments.value(1) == QLatin1StringView("create")) {
        arguments.removeAt(1);
        return create(arguments);
    }
    quv::cli::CommandLine command(QStringLiteral("quv-db"),
                                  QStringLiteral("Makes the warehouse database of the access "
                                                 "control."));
    command.addPositional(QStringLiteral("command"), QStringLiteral("What to do (see Commands)."),
                          QStringLiteral("<command>"));
    command.addCommand(QStringLiteral("create"),
                       QStringLiteral("Create the schema and fill it with a generated warehouse "
                                      "(quv-db create --help)."));
    return command.run(arguments, [&]() -> int {
        // Not quoted: a stray argument may be a connection string.
        throw quv::cli::UsageError(command.positionalArguments().isEmpty()
                                       ? QStringLiteral("no command given; the command is create")
                                       : QStringLiteral("unknown command; the command is create"));
    });
}
