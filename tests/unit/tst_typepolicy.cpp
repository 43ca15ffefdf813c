/*
 * Runs file names through TypePolicy::spooledExtension and compares the answer with the expected
 * extension, dot included and in lower case, or with an empty string for a refused name. The rows
 * go from the accepted types to ways of cutting and folding the extension, and on to near misses
 * that must be refused.
 */
#include "typepolicy.h"

#include <QtTest>

class TestTypePolicy : public QObject {
    Q_OBJECT

private slots:
    // Which names the spool takes, and the extension their spooled names carry.
    void spooledExtension_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("extension"); // empty: refused

        const QStringList accepted = { "pdf", "doc", "docx", "rtf", "txt", "brf", "brl", "bra",
            "elpp", "vdk", "template" };
        // For "pdf" this makes the row "accepted .pdf" with the name "document.pdf" and the
        // expected answer ".pdf"; a type added to the list gets its row here.
        for (const QString &ext : accepted)
            QTest::addRow("accepted .%s", qPrintable(ext))
                << QStringLiteral("document.") + ext << QLatin1Char('.') + ext;
        QTest::newRow("only the last extension counts") << "archive.tar.txt"
                                                        << ".txt";
        QTest::newRow("dots before the extension") << "v1.2 final.brf"
                                                   << ".brf";
        QTest::newRow("hidden name with an extension") << ".notes.txt"
                                                       << ".txt";

        // Scanners and phones write extensions in capitals; the spool sees them in lower case.
        QTest::newRow("upper-case extension") << "SCAN0001.PDF"
                                              << ".pdf";
        QTest::newRow("mixed-case extension") << "Notes.Txt"
                                              << ".txt";
        QTest::newRow("upper-case long extension") << "form.TEMPLATE"
                                                   << ".template";

        QTest::newRow("no dot") << "README"
                                << "";
        QTest::newRow("empty name") << ""
                                    << "";
        // Nothing stands before the dot, yet the name is accepted: only what follows the last dot
        // decides.
        QTest::newRow("the extension alone") << ".pdf"
                                             << ".pdf";
        // Only ASCII letters fold: full-width letters and the Kelvin sign are other letters.
        QTest::newRow("full-width extension") << "x.\uFF30\uFF24\uFF26"
                                              << "";
        // Unicode lower-casing turns U+212A into a plain k, so folding beyond ASCII would make
        // this "vdk" and accept it.
        QTest::newRow("Kelvin sign") << "x.vd\u212A"
                                     << "";
        QTest::newRow("trailing dot") << "Report."
                                      << "";
        QTest::newRow("accepted type not last") << "document.pdf.bak"
                                                << "";
        // The match must be whole in both directions: "templ" begins the accepted "template", and
        // in the next row "pdfx" begins with the accepted "pdf".
        QTest::newRow("extension is a prefix of an accepted one") << "x.templ"
                                                                  << "";
        QTest::newRow("extension extends an accepted one") << "x.pdfx"
                                                           << "";
        // The space counts as part of the extension, so "pdf " is not trimmed to "pdf".
        QTest::newRow("trailing space") << "Report.pdf "
                                        << "";
        QTest::newRow("refused type") << "setup.exe"
                                      << "";
    }
    void spooledExtension()
    {
        QFETCH(QString, name);
        QFETCH(QString, extension);
        QCOMPARE(TypePolicy().spooledExtension(name), extension);
    }
};

QTEST_GUILESS_MAIN(TestTypePolicy)
#include "tst_typepolicy.moc"
