#include "exceptiondisplay.h"
#include "host.h"
#include "hostapplication.h"
#include "localcache.h"
#include "mainwindow.h"
#include "packageprobe.h"

#include "framework/app/application.h"
#include "framework/app/halvern.h"
#include "framework/data/dataset.h"
#include "framework/data/dbgeral.h"

#include <QAction>
#include <QFileInfo>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenuBar>
#include <QMessageBox>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStatusBar>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace quv::host;

namespace {

const QString CountingDir = QStringLiteral(QUV_TEST_PACKAGE_DIR "/counting");

class Thrower : public QObject
{
public:
    bool throwStd = true;

protected:
    bool event(QEvent *e) override
    {
        if (e->type() == QEvent::User) {
            if (throwStd)
                throw std::runtime_error("falhou no evento <b>sem</b> markup");
            throw 42;
        }
        return QObject::event(e);
    }
};

} // namespace

class TestHostWiring : public QObject
{
    Q_OBJECT

    QStringList m_shown;
    QStringList m_details;
    QTemporaryDir m_dir;
    PackageProbe m_counting{CountingDir + QStringLiteral("/libPKG_QUV01000.so")};

    ExceptionDisplay &display() { return HostApplication::instance()->exceptionDisplay(); }

    QString countingLog() const { return m_counting.calls(); }

    QString databaseFile() const { return m_dir.filePath(QStringLiteral("shared.db")); }

private slots:
    void initTestCase()
    {
        QVERIFY(HostApplication::instance());
        QVERIFY2(m_counting.ok(), qPrintable(m_counting.error()));

        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), "setup");
        db.setDatabaseName(databaseFile());
        QVERIFY(db.open());
        QSqlQuery q(db);
        QVERIFY(q.exec("CREATE TABLE ITEMDWGRUPOP (CDGRUPOPER VARCHAR(2), CDTABELADW "
                       "VARCHAR(30), CDITEMDW VARCHAR(30))"));
        QVERIFY(q.exec("INSERT INTO ITEMDWGRUPOP VALUES ('01', 'FATVENDA', 'VLVENDA')"));
        q.clear();
        db.close();
    }

    void init()
    {
        m_shown.clear();
        m_details.clear();
        m_counting.reset();
        display().setBatch(false);
        display().setHook([this](const QString &message, const QString &details) {
            m_shown << message;
            m_details << details;
        });
    }

    void notifyShowsEscapedExceptions()
    {
        Thrower thrower;
        QCoreApplication::postEvent(&thrower, new QEvent(QEvent::User));
        QCoreApplication::processEvents();
        QCOMPARE(m_shown, QStringList{QStringLiteral("falhou no evento <b>sem</b> markup")});

        thrower.throwStd = false;
        QEvent direct(QEvent::User);
        QCOMPARE(QCoreApplication::sendEvent(&thrower, &direct), false);
        QCOMPARE(m_shown.size(), 2);
        QCOMPARE(m_shown.at(1), QStringLiteral("Erro desconhecido."));
    }

    void messageBoxIsCriticalPlainAndParented()
    {
        display().setHook({});
        MainWindow window;
        display().setParentWidget(&window);
        QString title, text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        Qt::TextFormat format = Qt::AutoText;
        QWidget *parent = nullptr;
        QTimer::singleShot(0, this, [&] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box)
                return;
            title = box->windowTitle();
            text = box->text();
            icon = box->icon();
            format = box->textFormat();
            parent = box->parentWidget();
            box->accept();
        });
        display().show(QStringLiteral("<i>Servidor</i> fora do ar"));
        QCOMPARE(title, QStringLiteral("QUV"));
        QCOMPARE(text, QStringLiteral("<i>Servidor</i> fora do ar"));
        QCOMPARE(icon, QMessageBox::Critical);
        QCOMPARE(format, Qt::PlainText);
        QCOMPARE(parent, &window);
        display().setParentWidget(nullptr);
    }

    void mainWindowFurniture()
    {
        MainWindow window;
        QCOMPARE(window.windowTitle(), QStringLiteral("QUV - Data Warehouse"));
        // The application's own icon, not the toolkit's default.
        QCOMPARE(window.windowIcon().availableSizes().size(), 7);
        QCOMPARE(window.centralWidget(), window.mdiArea());
        QCOMPARE(window.mdiArea()->objectName(), QStringLiteral("mdiArea"));
        QAction *open = window.findChild<QAction *>(QStringLiteral("actQUV01000"));
        QVERIFY(open);
        QCOMPARE(open->text(), QStringLiteral("Controle de Acesso do QUV"));
        QStringList menus;
        for (QAction *a : window.menuBar()->actions())
            menus << a->text().remove(u'&');
        QCOMPARE(menus, (QStringList{"Módulos", "Janela"}));

        window.show();
        for (int i = 0; i < 2; ++i)
            window.mdiArea()->addSubWindow(new QWidget)->show();
        auto *closeAll = window.findChild<QAction *>(QStringLiteral("actFecharTodas"));
        QVERIFY(closeAll);
        QVERIFY(window.findChild<QAction *>(QStringLiteral("actCascata")));
        QVERIFY(window.findChild<QAction *>(QStringLiteral("actLadoALado")));
        closeAll->trigger();
        for (QMdiSubWindow *w : window.mdiArea()->subWindowList())
            QVERIFY(!w->isVisible());
    }

    void servicesReadConfigurationAtEveryCall()
    {
        HostConfig config;
        config.serverHost = QStringLiteral("srv-a");
        config.serverPort = 6001;
        config.token = QStringLiteral("tok");
        {
            Host host(config, display());
            QCOMPARE(Halvern::host(), host.services());
            QCOMPARE(Halvern::WebURL(), QStringLiteral("srv-a"));
            QCOMPARE(Halvern::WebPort(), 6001);
            QCOMPARE(Halvern::ServerToken(), QStringLiteral("tok"));
            QCOMPARE(Halvern::ServerTls(), false);
            host.config().serverHost = QStringLiteral("srv-b");
            host.config().serverPort = 6002;
            host.config().tls = true;
            host.config().caFile = QStringLiteral("/etc/ca.pem");
            QCOMPARE(Halvern::WebURL(), QStringLiteral("srv-b"));
            QCOMPARE(Halvern::WebPort(), 6002);
            QCOMPARE(Halvern::ServerTls(), true);
            QCOMPARE(Halvern::ServerCaFile(), QStringLiteral("/etc/ca.pem"));
            QCOMPARE(host.services()->mainForm(), host.mainWindow());
            QCOMPARE(host.services()->mdiArea(), host.mainWindow()->mdiArea());

            // The framework's own exception path ends in the same display.
            Application->HandleException(
                std::make_exception_ptr(Exception(QStringLiteral("erro do framework"))));
            QCOMPARE(m_shown, QStringList{QStringLiteral("erro do framework")});
        }
        QCOMPARE(Halvern::host(), nullptr);
    }

    void localCacheThroughFramework()
    {
        HostConfig config;
        config.database = QStringLiteral("sqlite:") + databaseFile();
        Host host(config, display());
        QVERIFY(host.openDatabase());
        QVERIFY(host.databaseOpen());
        QVERIFY(dtmDBGeral);
        QVERIFY(dtmDBGeral->Connected());

        Halvern::AtualizaLocalCache(QStringList{QStringLiteral("ITEMDWGRUPOP")});
        const auto table = host.cache()->table(QStringLiteral("ITEMDWGRUPOP"));
        QVERIFY(table);
        QCOMPARE(table->rowCount(), 1);
        QCOMPARE(host.mainWindow()->statusBar()->currentMessage(),
                 QStringLiteral("Cache local atualizado: fatos dos grupos"));

        QString refused;
        try {
            Halvern::AtualizaLocalCache(QStringList{QStringLiteral("OPERADOR")});
        } catch (const Exception &e) {
            refused = e.Details();
        }
        QVERIFY2(refused.contains(QStringLiteral("OPERADOR")), qPrintable(refused));
        QVERIFY(!host.cache()->table(QStringLiteral("OPERADOR")));

        host.shutdown();
        QCOMPARE(dtmDBGeral, nullptr);
        QVERIFY(m_shown.isEmpty());
    }

    // Each way the shared database can fail at start is told in the user's
    // words, with the driver's own text only in the details; a mistyped
    // SQLite path creates nothing.
    void databaseFailureIsShown_data()
    {
        QTest::addColumn<QString>("connection");
        QTest::addColumn<QStringList>("says");
        QTest::addColumn<QString>("driverSays");
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        const quint16 freePort = probe.serverPort();
        probe.close();
        QTest::newRow("file missing")
            << QStringLiteral("sqlite:") + m_dir.filePath(QStringLiteral("digitado-errado.db"))
            << QStringList{"não existe", "quv-db create --db sqlite:"}
            << QStringLiteral("arquivo inexistente");
        QTest::newRow("refused")
            << QStringLiteral("postgres://quv:segredo@127.0.0.1:%1/quv").arg(freePort)
            << QStringList{"recusou a conexão"} << QStringLiteral("refused");
        QTest::newRow("unreachable")
            << QStringLiteral("postgres://quv:segredo@servidor-inexistente.invalid/quv")
            << QStringList{"não pode ser alcançado"}
            << QStringLiteral("servidor-inexistente.invalid");
    }
    void databaseFailureIsShown()
    {
        QFETCH(QString, connection);
        QFETCH(QStringList, says);
        QFETCH(QString, driverSays);
        HostConfig config;
        config.database = connection;
        Host host(config, display());
        QVERIFY(!host.openDatabase());
        QVERIFY(!host.databaseOpen());
        QCOMPARE(dtmDBGeral, nullptr);
        QCOMPARE(m_shown.size(), 1);
        const QString message = m_shown.constFirst();
        const QString details = m_details.constFirst();
        for (const QString &piece : says)
            QVERIFY2(message.contains(piece), qPrintable(message));
        QVERIFY2(message.contains(QStringLiteral("banco de dados")), qPrintable(message));
        QVERIFY2(details.contains(driverSays, Qt::CaseInsensitive), qPrintable(details));
        const QString driverText = details.section(QStringLiteral(": "), 1);
        QVERIFY2(!driverText.isEmpty() && !message.contains(driverText), qPrintable(message));
        QVERIFY(!message.contains(QStringLiteral("segredo")) &&
                !details.contains(QStringLiteral("segredo")));
        QVERIFY(!QFileInfo::exists(m_dir.filePath(QStringLiteral("digitado-errado.db"))));
    }

    void menuOpensScreenThroughPackage()
    {
        HostConfig config;
        config.packageDir = CountingDir;
        Host host(config, display());
        QAction *open = host.mainWindow()->openAction(QStringLiteral("QUV01000"));
        QVERIFY(open);
        open->trigger();
        open->trigger();
        host.mainWindow()->findChild<QAction *>(QStringLiteral("actQUV01000Historico"))->trigger();
        QCOMPARE(countingLog(),
                 QStringLiteral("Initialize;unit-init;IniProc;IniProc;IniProcHistorico;"));
        host.shutdown();
        QCOMPARE(countingLog(), QStringLiteral("Initialize;unit-init;IniProc;IniProc;"
                                               "IniProcHistorico;Finalize;unit-fini;"));
        // After shutdown nothing opens any more.
        open->trigger();
        QVERIFY(countingLog().endsWith(QStringLiteral("Finalize;unit-fini;")));
        QVERIFY(m_shown.isEmpty());
    }

    void screenFailuresReachTheDisplay()
    {
        HostConfig config;
        config.packageDir = CountingDir;
        Host host(config, display());
        m_counting.setThrow(true);
        host.mainWindow()->openAction(QStringLiteral("QUV01000"))->trigger();
        QCOMPARE(m_shown,
                 QStringList{QStringLiteral("Falha ao criar a tela: \"código\" <inválido>")});

        HostConfig empty;
        empty.packageDir = m_dir.path();
        Host other(empty, display());
        QVERIFY(!other.openScreen(QStringLiteral("QUV01000")));
        QCOMPARE(m_shown.size(), 2);
        QVERIFY2(m_details.at(1).contains(m_dir.filePath(QStringLiteral("libPKG_QUV01000.so"))),
                 qPrintable(m_details.at(1)));
        QVERIFY(!other.openScreen(QStringLiteral("XYZ")));
        QCOMPARE(m_shown.size(), 3);
    }
};

int main(int argc, char **argv)
{
    HostApplication app(argc, argv);
    TApplication framework;
    Application = &framework;
    TestHostWiring test;
    const int rc = QTest::qExec(&test, argc, argv);
    Application = nullptr;
    return rc;
}

#include "tst_hostwiring.moc"
