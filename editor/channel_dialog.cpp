/*
 * Builds the channel dialog, fills it from the group list and the database's station and channel
 * codes, and on OK turns the fields into a change of the group list. The constructor only creates
 * and wires the widgets; initialise() must follow to fill them. A chosen station refills the
 * channel list, and a chosen channel sets the file name and, when a channel is being changed, may
 * restore the stored values. OK runs commit(), which reads and checks the fields through
 * typedChannel() and then hands the result to the function for the mode. A refusal shows a message
 * and leaves the dialog open with the group list untouched.
 */
#include "editor/channel_dialog.h"

#include "common/configuration_file.h"
#include "common/text_rules.h"
#include "common/time_utils.h"
#include "dblib/data_source.h"
#include "dblib/schema_registry.h"
#include "dblib/sitechan.h"
#include "editor/editor_model.h"
#include "editor/editor_prompts.h"
#include "qtshell/qt_text.h"
#include "qtshell/title_width.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// The minus sign and the full stop count as separators, so "-5" or "1.5" is taken for a date text
// and refused as Unix time.
constexpr const char* separators = "/: .-";
// Ample for the date format, whose "yyyy/mm/dd hh:MM:ss" takes 19 characters.
constexpr std::size_t timeTextCapacity = 31;
constexpr std::size_t codeCapacity = 7;
constexpr double latestStorable = 2147483647.0; // 2038-01-19 03:14:07

constexpr const char* fillEveryField = "Необходимо заполнить все поля!";
constexpr const char* wrongTimeFormat = "Формат времени не соответствует выбранному";
// Which field the refusal is about, and what it holds.
constexpr const char* refusedTimeField = "\nПоле [Последнее время (UTC)]: «%1»";
constexpr const char* channelPresent = "В данной группе уже есть такой канал!\n Выберите другой.";
constexpr const char* groupWideChange =
    "Значения полей [Отсчеты в секунду] и [Размер файла]\nменяются у всей группы.\nПродолжить?";
// A choice left open: an empty station or channel would break the file's groups.
constexpr const char* chooseStationAndChannel = "Выберите код станции и код канала";

// The conversions and the check on OK both read the time through here, so they judge the same
// shortened text.
std::string timeText(const QLineEdit* edit) {
    return cutToCharacters(editText(edit), timeTextCapacity);
}
bool hasSeparator(const std::string& t) {
    return t.find_first_of(separators) != std::string::npos;
}

// The six numbers of a date text, when its month (0 to 12) and the result are storable.
std::optional<double> dateTextSeconds(const std::string& t) {
    const auto parts = splitDateText(t);
    // Month 0 counts as January, as the table says.
    if (!parts || (*parts)[1] < 0 || (*parts)[1] > 12)
        return std::nullopt;
    const auto& p = *parts;
    // The calculation is done in double so that a date too far away can be compared with the
    // limits before it is narrowed. What passes lies between -2147483648 and 2147483647, which
    // makes the later cast to 32 bits well defined.
    const double seconds = dateToUnixSeconds(p[0], p[1], p[2], p[3], p[4], p[5]);
    if (seconds > latestStorable || seconds < -latestStorable - 1)
        return std::nullopt;
    return seconds;
}

} // namespace

// Walks the text piece by piece: "2024/01/15 10:30" gives {2024, 1, 15, 10, 30, 0}, the seconds
// keeping their initial 0. The walk stops at six pieces, so in "2024/01/15 10:30:45.5" the
// fraction after the full stop is ignored. Ranges are not checked here; dateTextSeconds() does
// that for the month and the result.
std::optional<std::array<int, 6>> splitDateText(const std::string& t) {
    std::array<int, 6> parts{};
    std::size_t count = 0;
    std::size_t start = 0;
    while (start < t.size() && count < parts.size()) {
        const std::size_t piece = t.find_first_not_of(separators, start);
        if (piece == std::string::npos)
            break;
        // For the last piece find_first_of() returns npos, the largest value, and the minimum
        // turns it into the end of the text.
        const std::size_t end = std::min(t.find_first_of(separators, piece), t.size());
        parts[count++] = atoiRule(t.substr(piece, end - piece));
        start = end;
    }
    if (count == 0)
        return std::nullopt;
    return parts;
}

// The mode is worked out from the parameters, because group_ and channel_ are declared after mode_
// and are not yet set at that point. A negative group decides first, whatever the channel is.
ChannelDialog::ChannelDialog(int group, int channel, QWidget* parent)
    : QDialog(parent), mode_(group < 0     ? Mode::addGroup
                             : channel < 0 ? Mode::addChannel
                                           : Mode::changeChannel),
      group_(group), channel_(channel), stations_(new QComboBox(this)),
      channels_(new QComboBox(this)), rate_(new QLineEdit(this)), lastTime_(new QLineEdit(this)),
      fileSize_(new QLineEdit(this)), fileName_(new QLineEdit(this)),
      unixTime_(new QRadioButton("Unix-Time", this)),
      dateFormat_(new QRadioButton("yyyy/mm/dd hh:MM:ss", this)) {
    // One grid, so that every field stands in one column under the others.
    auto* grid = new QGridLayout;
    int row = 0;
    const auto addRow = [&](const char* label, QWidget* field) {
        grid->addWidget(new QLabel(label, this), row, 0);
        // The row moves on only here, after the label has been placed, so that label and field
        // share it.
        grid->addWidget(field, row++, 1);
    };
    addRow("Код станции", stations_);
    addRow("Код канала", channels_);
    addRow("Отсчеты в секунду", rate_);
    auto* format = new QGroupBox("Формат времени", this);
    auto* options = new QHBoxLayout(format);
    options->addWidget(unixTime_);
    options->addWidget(dateFormat_);
    // The box takes both columns, so it bypasses addRow() and advances the row itself.
    grid->addWidget(format, row++, 0, 1, 2);
    addRow("Последнее время (UTC)", lastTime_);
    addRow("Размер файла", fileSize_);
    addRow("Имя файла", fileName_);
    auto* buttons = new QDialogButtonBox(this);
    buttons->addButton("OK", QDialogButtonBox::AcceptRole)->setDefault(true);
    buttons->addButton("Отмена", QDialogButtonBox::RejectRole);
    // The dialog closes only when commit() has made its change; after a refusal the typed values
    // remain for correction.
    connect(buttons, &QDialogButtonBox::accepted, this, [this] {
        if (commit())
            accept();
    });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    layout->addWidget(buttons);

    // textChanged also fires when the program sets a text, so filling the fields raises modified_
    // as well; initialise() lowers it again at its end.
    connect(rate_, &QLineEdit::textChanged, this, [this] { modified_ = true; });
    connect(fileSize_, &QLineEdit::textChanged, this, [this] { modified_ = true; });
    // activated comes only from the user's choice, not from setCurrentIndex(). Code that selects
    // an entry must therefore call stationChanged() or channelChanged() itself.
    connect(stations_, &QComboBox::activated, this, [this] { stationChanged(); });
    connect(channels_, &QComboBox::activated, this, [this] { channelChanged(); });
    // clicked, unlike toggled, stays silent when initialise() checks the button, so no conversion
    // runs while the dialog is being filled.
    connect(dateFormat_, &QRadioButton::clicked, this, [this] { dateFormatChosen(); });
    connect(unixTime_, &QRadioButton::clicked, this, [this] { unixTimeChosen(); });
}

void ChannelDialog::fillList(QComboBox* list, const std::vector<std::string>& codes) {
    QStringList items;
    for (const std::string& code : codes)
        items << fromUtf8(code);
    items.sort(); // the lists are sorted
    list->addItems(items);
}

// Takes the first entry that begins with the code, ignoring case. Since fillList() sorts, "AB"
// stands before "ABC" and is met first.
void ChannelDialog::selectCode(QComboBox* list, const std::string& code) {
    for (int i = 0; i < list->count(); ++i)
        if (list->itemText(i).startsWith(fromUtf8(code), Qt::CaseInsensitive)) {
            list->setCurrentIndex(i);
            return;
        }
    // Nothing found is nothing chosen: the first entry would be another station's channel, and OK
    // would write it over the group.
    list->setCurrentIndex(-1);
}

// Titles and default values are set before the database is asked. If the connection fails, both
// lists and the file name stay empty, and everythingEntered() then refuses OK.
void ChannelDialog::initialise() {
    unixTime_->setChecked(true);
    // Null exactly when a group is being added; the other modes have a group index and may use the
    // pointer below.
    const GroupEntry* group = group_ >= 0 ? &chosenGroup() : nullptr;
    switch (mode_) {
    case Mode::addGroup:
        setWindowTitle("Добавление новой группы...");
        rate_->setText("20");
        lastTime_->setText("0");
        fileSize_->setText("100");
        break;
    case Mode::addChannel:
        setWindowTitle("Добавление канала в группу...");
        stations_->setEnabled(false);
        rate_->setEnabled(false);
        fileSize_->setEnabled(false);
        [[fallthrough]];
    case Mode::changeChannel:
        // Adding a channel falls through to here for the group's rate and size, and the test keeps
        // the title it has already set.
        if (mode_ == Mode::changeChannel) {
            setWindowTitle("Изменение канала в группе...");
            stations_->setEnabled(false);
        }
        rate_->setText(QString::number(group->samplesPerSecond));
        lastTime_->setText("0");
        fileSize_->setText(QString::number(group->fileSizeMegabytes));
        break;
    }
    widenForTitle(*this);
    // The settings in memory, as the data-source page may have changed them.
    if (!DataSourceConnector(ProgramVariant::editor, "", "tarvedit").connect(false))
        return;
    schemaRegistry().resolve(dataSourceConnection().connection);
    fillList(stations_, sitechanStations(codeCapacity));
    if (mode_ == Mode::addGroup)
        stations_->setCurrentIndex(stations_->count() > 0 ? 0 : -1);
    else
        selectCode(stations_, group->station);
    // Fills the channel list and the file name for the station just selected, which
    // setCurrentIndex() alone would not do.
    stationChanged();
    // Only edits from here on should make changeInGroup() ask about the change for the whole
    // group.
    modified_ = false;
}

// The old codes are cleared first because fillList() appends. The closing call to channelChanged()
// keeps the file name in step with the new selection.
void ChannelDialog::stationChanged() {
    channels_->clear();
    fillList(channels_, sitechanChannels(stations_->currentText().toStdString(), codeCapacity));
    if (mode_ == Mode::changeChannel)
        selectCode(channels_, chosenGroup().channels[static_cast<std::size_t>(channel_)].code);
    else
        channels_->setCurrentIndex(channels_->count() > 0 ? 0 : -1);
    channelChanged();
}

// Station "ABC" and channel "BHZ" give "ABC_BHZ.DAT", replacing a name typed before.
void ChannelDialog::channelChanged() {
    fileName_->setText(stations_->currentText() + "_" + channels_->currentText() + ".DAT");
    if (mode_ != Mode::changeChannel)
        return;
    const GroupEntry& group = chosenGroup();
    const std::string picked = channels_->currentText().toStdString();
    // A code the group does not hold yet keeps the generated file name and leaves rate, time and
    // size as they stand in the fields.
    if (findChannel(group, picked) < 0)
        return;
    const ChannelEntry& changed = group.channels[static_cast<std::size_t>(channel_)];
    rate_->setText(QString::number(group.samplesPerSecond));
    lastTime_->setText(QString::number(changed.lastTime));
    fileSize_->setText(QString::number(group.fileSizeMegabytes));
    fileName_->setText(fromUtf8(changed.fileName));
}

QString dateText(double seconds) {
    CalendarTime c;
    splitCalendar(seconds, c);
    // "%.0f" rounds, so 59.7 seconds would appear as 60; rounding down first keeps it at 59.
    return QString::asprintf("%d/%02d/%02d %02d:%02d:%02.0f", c.year, c.month, c.day, c.hour,
                             c.minute, std::floor(static_cast<double>(c.seconds)));
}

void ChannelDialog::dateFormatChosen() {
    const std::string t = timeText(lastTime_);
    // A text with separators is already a date, and "0" stands for no time yet, so neither is
    // converted.
    if (hasSeparator(t) || t == "0")
        return;
    lastTime_->setText(dateText(std::atof(t.c_str())));
}

void ChannelDialog::unixTimeChosen() {
    const std::string t = timeText(lastTime_);
    if (!hasSeparator(t) || t == "0")
        return;
    const auto parts = splitDateText(t);
    const std::array<int, 6> p = parts.value_or(std::array<int, 6>{});
    lastTime_->setText(
        QString::asprintf("%0.0f", dateToUnixSeconds(p[0], p[1], p[2], p[3], p[4], p[5])));
}

namespace {

// Shows why OK cannot go on; false, for the caller to return.
bool refuse(QWidget* dialog, const QString& text, QMessageBox::Icon icon) {
    editorPrompts().inform(dialog, text, icon);
    return false;
}

// A date text's seconds; "0" before the first separator means no time yet.
std::optional<std::int32_t> lastTimeOfDateText(const std::string& t) {
    if (t.find_first_not_of(separators) == std::string::npos)
        return std::nullopt;
    // Without a separator the whole text is compared, so the default "0" is accepted in the date
    // format too.
    if (t.substr(0, t.find_first_of(separators)) == "0")
        return 0;
    const std::optional<double> seconds = dateTextSeconds(t);
    if (!seconds) // a month outside 0-12, or a date the file cannot hold
        return std::nullopt;
    return static_cast<std::int32_t>(std::trunc(*seconds));
}

std::optional<std::int32_t> lastTimeOfUnixText(const std::string& t) {
    if (hasSeparator(t))
        return std::nullopt;
    return atoiRule(t);
}

} // namespace

// Looks the group up by index at each call, so no reference has to outlive a change of the list.
// Not to be called while adding a group: group_ is then negative and the cast would give a huge
// index.
GroupEntry& ChannelDialog::chosenGroup() const {
    return groupList()[static_cast<std::size_t>(group_)];
}

bool ChannelDialog::everythingEntered() {
    if (rate_->text().isEmpty() || lastTime_->text().isEmpty() || fileSize_->text().isEmpty() ||
        fileName_->text().isEmpty())
        return refuse(this, fillEveryField, QMessageBox::NoIcon);
    // Needed besides the check above: with nothing selected in the channel list the generated name
    // is still something like "ABC_.DAT", so the file name field is not empty.
    if (stations_->currentText().isEmpty() || channels_->currentText().isEmpty())
        return refuse(this, chooseStationAndChannel, QMessageBox::Information);
    return true;
}

std::optional<std::uint32_t> ChannelDialog::typedFileSize() {
    const std::int32_t typed = atoiRule(editText(fileSize_));
    // Zero and maxLoopMegabytes itself are accepted; a negative number gets the same message as
    // one that is too large.
    if (typed >= 0 && typed <= maxLoopMegabytes)
        return static_cast<std::uint32_t>(typed);
    // The catalogue keeps a loop file's offsets in 32 bits; the service refuses more too.
    editorPrompts().inform(this,
                           QString("Размер файла не может быть больше %1 МБ").arg(maxLoopMegabytes),
                           QMessageBox::Warning);
    return std::nullopt;
}

std::optional<std::int32_t> ChannelDialog::typedLastTime() {
    const std::string t = timeText(lastTime_);
    // The selected format decides how the text is read, not its appearance: a date is refused
    // under Unix time.
    const std::optional<std::int32_t> last =
        dateFormat_->isChecked() ? lastTimeOfDateText(t) : lastTimeOfUnixText(t);
    if (!last)
        editorPrompts().inform(
            this, QString(wrongTimeFormat) + QString(refusedTimeField).arg(fromUtf8(t)),
            QMessageBox::Warning);
    return last;
}

std::optional<ChannelDialog::TypedChannel> ChannelDialog::typedChannel() {
    // Each check returns at its first failure, so the user gets one message at a time.
    if (!everythingEntered())
        return std::nullopt;
    TypedChannel typed;
    typed.station = stations_->currentText().toStdString();
    typed.samplesPerSecond = static_cast<std::uint32_t>(atoiRule(editText(rate_)));
    const std::optional<std::uint32_t> size = typedFileSize();
    if (!size)
        return std::nullopt;
    typed.fileSizeMegabytes = *size;
    const std::optional<std::int32_t> last = typedLastTime();
    if (!last)
        return std::nullopt;
    typed.channel = {channels_->currentText().toStdString(), *last, editText(fileName_)};
    return typed;
}

bool ChannelDialog::addAsNewGroup(const TypedChannel& typed) {
    // The list joins the groups of one station: a channel one of them has would stand twice.
    for (const GroupEntry& g : groupList())
        if (equalsIgnoringCase(g.station, typed.station) && findChannel(g, typed.channel.code) >= 0)
            return refuse(this, channelPresent, QMessageBox::Information);
    groupList().push_back(
        {typed.station, {typed.channel}, typed.fileSizeMegabytes, typed.samplesPerSecond});
    return true;
}

// The group's rate and file size stay: the dialog does not offer them here.
bool ChannelDialog::addToGroup(const TypedChannel& typed) {
    GroupEntry& group = chosenGroup();
    if (findChannel(group, typed.channel.code) >= 0)
        return refuse(this, channelPresent, QMessageBox::Information);
    group.channels.push_back(typed.channel);
    return true;
}

bool ChannelDialog::changeInGroup(const TypedChannel& typed) {
    // A "no" returns before anything is written and keeps the dialog open.
    if (modified_ && !editorPrompts().ask(this, groupWideChange))
        return false;
    GroupEntry& group = chosenGroup();
    // Replaced in place, so the channel keeps its position in the group. The rate and size below
    // belong to the group and so apply to its other channels too.
    group.channels[static_cast<std::size_t>(channel_)] = typed.channel;
    group.samplesPerSecond = typed.samplesPerSecond;
    group.fileSizeMegabytes = typed.fileSizeMegabytes;
    return true;
}

bool ChannelDialog::commit() {
    // Reading and checking finish before a mode's function touches the list, so a wrong field
    // cannot leave a half-made change.
    const std::optional<TypedChannel> typed = typedChannel();
    if (!typed)
        return false;
    switch (mode_) {
    case Mode::addGroup:
        return addAsNewGroup(*typed);
    case Mode::addChannel:
        return addToGroup(*typed);
    case Mode::changeChannel:
        return changeInGroup(*typed);
    }
    return false;
}

bool runChannelDialogModal(QWidget* parent, int group, int channel) {
    ChannelDialog dialog(group, channel, parent);
    dialog.initialise();
    // By the time this is true commit() has already changed the group list; Cancel leaves it as it
    // was.
    return dialog.exec() == QDialog::Accepted;
}
