// Data blocks of attribute sets, ages, lengths, dates, weekdays, files and
// directories: ATTRIBUTE, MESSAGEAGE, PROCESSAGE, FILEAGE, MESSAGELENGTH, DATE,
// DAYOFWEEK, FILES and PATH; and the value parsers the selection code shares.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/address.h"
#include "config/block_list.h"
#include "base/text.h"

namespace qordep {

struct Config;

inline constexpr std::int32_t kDateAny = 0xffff;

struct AttributeSet {
    // Upper case, at most 19 characters each, a leading "!" kept.
    std::vector<std::string> words;
};

struct MessageAgeDef {
    std::int32_t age = 0;  // seconds
    Addr pattern;          // any address when the line has none
};
using ProcessAgeDef = MessageAgeDef;

struct FileAgeSet {
    std::int32_t age = 0;            // seconds
    std::vector<std::string> paths;  // directory (when given) and file word
};

struct MessageLengthDef {
    std::int32_t length = 0;  // bytes
    Addr pattern;             // any address when the line has none
};

struct DateDef {
    // kDateAny for "*"; month 0-11; year as years since 1900.
    std::int32_t day = 0, month = 0, year = 0;
    // 1 Sunday to 7 Saturday in the order written, 0 after the last.
    std::array<std::int32_t, 7> weekdays{};
};

struct DayOfWeekDef {
    std::array<std::int32_t, 7> weekdays{};
};

struct FilesEntry {
    std::string name;       // the word, with the directory in front when one was given
    std::string directory;  // set only when `rx` was compiled
    Regex rx;
};
struct FilesSet {
    std::vector<FilesEntry> entries;
};

struct PathDef {
    std::string path;  // always ends in "/" (unless empty)
};

// The nine lists of the attribute, age, date and file types, as the configuration holds them.
struct AttributeBlocks {
    BlockList<AttributeSet> attribute;
    BlockList<MessageAgeDef> messageage;
    BlockList<ProcessAgeDef> processage;
    BlockList<FileAgeSet> fileage;
    BlockList<MessageLengthDef> messagelength;
    BlockList<DateDef> date;
    BlockList<DayOfWeekDef> dayofweek;
    BlockList<FilesSet> files;
    BlockList<PathDef> path;
};

void def_data_attribute(Config& cfg, std::string& tag, const std::string& line,
                        const std::string& position);
void def_data_messageage(Config& cfg, std::string& tag, const std::string& line,
                         const std::string& position);
void def_data_processage(Config& cfg, std::string& tag, const std::string& line,
                         const std::string& position);
void def_data_fileage(Config& cfg, std::string& tag, const std::string& line,
                      const std::string& position);
void def_data_messagelength(Config& cfg, std::string& tag, const std::string& line,
                            const std::string& position);
void def_data_date(Config& cfg, std::string& tag, const std::string& line,
                   const std::string& position);
void def_data_dayofweek(Config& cfg, std::string& tag, const std::string& line,
                        const std::string& position);
void def_data_files(Config& cfg, std::string& tag, const std::string& line,
                    const std::string& position);
void def_data_path(Config& cfg, std::string& tag, const std::string& line,
                   const std::string& position);

// "days", "days:mins", ":mins", "days:"; seconds, or -1 when the text is no
// age or the age does not fit 32 bits.
std::int32_t parse_age(const std::string& text);
// "DD.MM.YY" with "*" parts; false when the text is no date mask.
bool parse_date_mask(const std::string& text, std::int32_t& day, std::int32_t& month,
                     std::int32_t& year);
// Weekday names (Sun ... Sat, any case) into 1..7, at most seven; the count,
// or 0 when a word is no weekday name or there is none.
int parse_weekdays(const std::string& text, std::array<std::int32_t, 7>& days);
// A name of the attribute, FLAGS or status tables, after one leading "!".
bool is_attribute_name(const std::string& word);

Addr any_address();

}  // namespace qordep
