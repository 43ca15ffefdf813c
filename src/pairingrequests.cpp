/*
 * Keeps the one open pairing request, its deadline and a short memory of how earlier ones ended. A
 * request begins in open and ends once in end, whether by an answer, a cancel, the timer, a newer
 * request or the loss of BlueZ. Ids rise by one from a random start, which lets refusal tell an id
 * never given from one that has ended.
 */
#include "pairingrequests.h"

#include "busnames.h"

#include <QRandomGenerator>

namespace {
// Enough for any user interface that answers late; a flood of requests cannot grow the book.
constexpr int kRememberedEnds = 32;
// Ids count up from a random start below this, far from wrapping round to 0.
constexpr uint kFirstIdBound = 1U << 31;
} // namespace

// The lower bound of 1 keeps 0 free to mean that no request is open. mNextId is initialised from
// mFirstId, so mFirstId has to stay declared before it.
PairingRequests::PairingRequests(std::chrono::milliseconds deadline, QObject *parent)
    : QObject(parent)
    , mFirstId(QRandomGenerator::system()->bounded(1U, kFirstIdBound))
    , mNextId(mFirstId)
{
    mDeadline.setSingleShot(true);
    // A coarse timer may fire 5 % late: 3 s after BlueZ has given up.
    mDeadline.setTimerType(Qt::PreciseTimer);
    mDeadline.setInterval(deadline);
    connect(&mDeadline, &QTimer::timeout, this, [this] { end(End::TimedOut); });
}

const PairingRequests::Request &PairingRequests::open(
    Kind kind, const QString &address, const QString &alias, uint passkey)
{
    // Ends the old request before the new id is taken, so listeners get ended before started; with
    // none open this does nothing.
    end(End::Replaced);
    mOpen = { mNextId++, kind, address, alias, passkey };
    // Started before the signal: a slot that ends the request at once then stops the timer, which
    // would otherwise run on for a request already over.
    mDeadline.start();
    emit started(mOpen);
    return mOpen;
}

void PairingRequests::end(End how, const QString &by)
{
    if (mOpen.id == 0)
        return;
    // The id is copied and the request cleared before ended goes out, so a slot sees none open and
    // a nested call to end returns at once.
    const uint id = mOpen.id;
    mOpen = Request();
    mDeadline.stop();
    mEnded.insert(id, { how, by });
    // The map is sorted by id and ids only rise, so its first entry is the oldest: the 33rd end
    // pushes out the first.
    if (mEnded.size() > kRememberedEnds)
        mEnded.erase(mEnded.begin());
    emit ended(id, how, by);
}

// With mFirstId 100, mNextId 103 and 102 open, 99 and 103 were never given, 101 has ended, and
// only 102 gets as far as the check of its kind. Id 0 fails the first test, so it cannot match the
// empty mOpen.
std::optional<PairingRequests::Refusal> PairingRequests::refusal(
    uint id, std::optional<Kind> kind) const
{
    if (id < mFirstId || id >= mNextId)
        return Refusal { agentbus::kNoSuchRequestError,
            QStringLiteral("There has been no request %1").arg(id) };
    if (id != mOpen.id)
        return Refusal { agentbus::kRequestEndedError, endText(id) };
    if (kind && *kind != mOpen.kind)
        return Refusal { agentbus::kWrongKindError,
            mOpen.kind == Kind::Pin
                ? QStringLiteral("Request %1 asks for a PIN: answer with SupplyPin or Refuse")
                      .arg(id)
                : QStringLiteral("Request %1 asks for a confirmation: answer with Accept or Refuse")
                      .arg(id) };
    return std::nullopt;
}

QString PairingRequests::endText(uint id) const
{
    const auto found = mEnded.constFind(id);
    // An end that has dropped out of the map is still reported, without its reason.
    if (found == mEnded.constEnd())
        return QStringLiteral("Request %1 has ended").arg(id);
    QString ended = QStringLiteral("Request %1 has ended: ").arg(id);
    switch (found->how) {
    case End::Answered:
        return ended + QStringLiteral("answered by %1").arg(found->by);
    case End::Cancelled:
        return ended + QStringLiteral("cancelled by BlueZ");
    case End::TimedOut:
        return ended + QStringLiteral("timed out, BlueZ no longer waits for an answer");
    case End::Replaced:
        // Requests are numbered as they come: the next one replaced it.
        return ended + QStringLiteral("replaced by request %1").arg(id + 1);
    case End::BluezGone:
        return ended + QStringLiteral("BlueZ left the bus");
    }
    return ended;
}

QString PairingRequests::kindName(Kind kind)
{
    return kind == Kind::Pin ? QStringLiteral("pin") : QStringLiteral("confirmation");
}

// These words go out on the bus in RequestEnded, so changing one changes the interface for its
// clients.
QString PairingRequests::endName(End how)
{
    switch (how) {
    case End::Answered:
        return QStringLiteral("answered");
    case End::Cancelled:
        return QStringLiteral("cancelled");
    case End::TimedOut:
        return QStringLiteral("timed-out");
    case End::Replaced:
        return QStringLiteral("replaced");
    case End::BluezGone:
        return QStringLiteral("bluez-gone");
    }
    return QString();
}
