// Walks the words of a command line against the definitions, one level per
// command, and stops at the first help, version or usage error it meets.
#include <algorithm>

#include "cmdline/cmdline.hpp"
#include "cmdline/internal.hpp"

namespace cmdline {
namespace {

// A word that starts a new option rather than being a value: "-x", "--x"
// and "--". A lone "-" is a value (it commonly names standard input).
bool is_option_word(std::string_view word) { return word.size() > 1 && word[0] == '-'; }

}  // namespace

// Parses the words of one command level into a Matches. A matched subcommand gets its own
// LevelParser over the same word span and the same position reference. The child therefore reads
// every remaining word, and when it returns, the parent's loop finds nothing left and goes
// straight to finish.
class LevelParser {
 public:
  // `position` is the index of the next unread word, shared by reference with every nested parser.
  // It is advanced both here and inside `take` when a following word is used as a value.
  LevelParser(const Level& level, std::string_view bin_name, std::span<const std::string> words,
              std::size_t& position)
      : level_(level), bin_name_(bin_name), words_(words), position_(position) {}

  // Fills `matches`; an Outcome means the parse stops there.
  std::optional<Outcome> run(Matches& matches) {
    // Once a bare "--" has been seen, later words are no longer treated as options or subcommands.
    // A second "--" is then an ordinary word.
    bool after_terminator = false;
    while (position_ < words_.size()) {
      // The position moves past the current word before dispatch, so `take` sees the following
      // word at `words_[position_]` when it needs a separate value.
      std::string_view word = words_[position_++];
      if (!after_terminator && word == "--") {
        after_terminator = true;
        continue;
      }
      std::optional<Outcome> stop;
      if (!after_terminator && word.starts_with("--")) {
        stop = long_option(word.substr(2), matches);
      } else if (!after_terminator && is_option_word(word)) {
        stop = short_cluster(word, matches);
      } else if (!after_terminator && !command().subcommands_.empty() && !matches.subcommand_) {
        stop = subcommand(word, matches);
      } else if (!is_valid_utf8(word)) {
        return Internals::error(level_, "invalid UTF-8 was detected in one or more arguments", {}, true);
      } else {
        return unexpected_argument(word, {});
      }
      if (stop) return stop;
    }
    // Required checks, flag defaults and value defaults are applied only after every word has been
    // read.
    return finish(matches);
  }

 private:
  const Command& command() const { return *level_.command; }

  // Splits at the first '='. For example, "--out=a=b" gives the name "out" and the value "a=b",
  // and "--out=" gives an attached empty value. Names must match exactly, so no prefix
  // abbreviation is accepted.
  std::optional<Outcome> long_option(std::string_view body, Matches& matches) {
    std::size_t equals = body.find('=');
    std::string_view name = body.substr(0, equals);
    std::optional<std::string_view> attached;
    if (equals != std::string_view::npos) attached = body.substr(equals + 1);
    for (const LevelArg& entry : level_.args) {
      if (!entry.arg->long_.empty() && entry.arg->long_ == name)
        return take(*entry.arg, /*typed_long=*/true, attached, matches);
    }
    // Suggestions draw on every long name accepted at this level, inherited globals and -h/-V
    // included.
    std::vector<std::string> longs;
    for (const LevelArg& entry : level_.args)
      if (!entry.arg->long_.empty()) longs.push_back(entry.arg->long_);
    std::string similar = most_similar(lossy_utf8(name), longs);
    return unexpected_argument("--" + lossy_utf8(name), similar.empty() ? "" : "--" + similar);
  }

  // Walks a cluster such as "-vofile" letter by letter. Flags are taken and the walk continues.
  // The first letter that takes a value consumes the rest of the word, so "o" gets "file" here,
  // while "-o=x" gives it "x".
  std::optional<Outcome> short_cluster(std::string_view word, Matches& matches) {
    for (std::size_t i = 1; i < word.size(); ++i) {
      char letter = word[i];
      const Arg* found = nullptr;
      for (const LevelArg& entry : level_.args)
        if (entry.arg->short_ == letter) found = entry.arg;
      if (found == nullptr) {
        std::string_view rest = word.substr(i);
        std::size_t length = 1;
        // Show a whole character, not a stray byte of one.
        while (length < rest.size() && (static_cast<unsigned char>(rest[length]) & 0xC0) == 0x80) ++length;
        std::string shown(1, '-');
        shown += lossy_utf8(rest.substr(0, length));
        return unexpected_argument(shown, {});
      }
      std::string_view rest = word.substr(i + 1);
      std::optional<std::string_view> attached;
      if (rest.starts_with('=')) {
        attached = rest.substr(1);
      } else if (!rest.empty() && found->arity_ != Arg::Arity::None) {
        attached = rest;
      }
      // A flag letter whose next character is '=' is not continued. It goes to `take` with the
      // attached value and is refused there.
      if (found->arity_ == Arg::Arity::None && !attached) {
        if (auto stop = take(*found, /*typed_long=*/false, std::nullopt, matches)) return stop;
        continue;
      }
      return take(*found, /*typed_long=*/false, attached, matches);
    }
    return std::nullopt;
  }

  // `typed_long` decides the help layout: "--help" asks for the long form and "-h" for the short
  // one. Help and version stop the parse before any entry is recorded.
  std::optional<Outcome> take(const Arg& arg, bool typed_long, std::optional<std::string_view> attached,
                              Matches& matches) {
    if (arg.action_ == Arg::Action::Help)
      return Internals::help(level_, typed_long, Stream::Stdout, 0);
    if (arg.action_ == Arg::Action::Version) return Internals::version(command());

    // The entry is created here, before the value is read. An optional-value option given without
    // a value is therefore `contains()`-true, but `get_one` returns nullptr for it.
    auto& entry = matches.values_[arg.id_];
    if (entry.from_command_line && !arg.repeatable_) {
      return Internals::error(level_, "the argument '" + Internals::arg_display(arg) + "' cannot be used multiple times",
                              {}, true);
    }
    entry.from_command_line = true;

    if (arg.arity_ == Arg::Arity::None) {
      if (attached) {
        return Internals::error(level_, "unexpected value '" + lossy_utf8(*attached) + "' for '" +
                                            Internals::arg_display(arg) + "' found; no more were expected",
                                {}, true);
      }
      // A flag always holds exactly one `true`, even when it is declared repeatable.
      entry.values.assign(1, true);
      return std::nullopt;
    }

    // A required value may be a lone "-"; an optional one is never taken
    // from a following word that starts with "-".
    std::optional<std::string_view> raw = attached;
    if (!raw && position_ < words_.size()) {
      std::string_view next = words_[position_];
      // For a required value, "--" and "-x" are not taken, so the result is the "value is
      // required" error. A lone "-" is taken.
      bool takes_next = arg.arity_ == Arg::Arity::One ? !is_option_word(next) : !next.starts_with('-');
      if (takes_next) {
        raw = next;
        ++position_;
      }
    }
    if (!raw) {
      if (arg.arity_ == Arg::Arity::ZeroOrOne) return std::nullopt;  // present without a value
      // This error omits the usage line, unlike most others.
      return Internals::error(level_, "a value is required for '" + Internals::arg_display(arg) +
                                          "' but none was supplied",
                              {}, false);
    }
    auto value = convert(arg, *raw);
    if (!value) return value_error(arg, *raw, value.error());
    entry.values.push_back(std::move(*value));
    return std::nullopt;
  }

  // Flag kinds ignore the raw text. Path values keep the bytes as they are, Text values must be
  // UTF-8, and Custom hands the bytes to the program's hook unchecked.
  static std::expected<std::any, ValueError> convert(const Arg& arg, std::string_view raw) {
    switch (arg.kind_) {
      case Arg::Kind::Flag: return std::any(true);
      case Arg::Kind::Path: return std::any(std::string(raw));
      case Arg::Kind::Text:
        if (!is_valid_utf8(raw)) return std::unexpected(ValueError::invalid_utf8());
        return std::any(std::string(raw));
      case Arg::Kind::Custom: return arg.parser_(raw);
    }
    return std::unexpected(ValueError::invalid_utf8());
  }

  // An encoding failure gives the generic message with usage. A refused value names both the value
  // and the option and shows the hook's reason, without usage.
  Outcome value_error(const Arg& arg, std::string_view raw, const ValueError& error) {
    if (error.kind == ValueError::Kind::InvalidUtf8)
      return Internals::error(level_, "invalid UTF-8 was detected in one or more arguments", {}, true);
    return Internals::error(level_, "invalid value '" + lossy_utf8(raw) + "' for '" + Internals::arg_display(arg) +
                                        "': " + error.reason,
                            {}, false);
  }

  Outcome unexpected_argument(std::string_view shown, std::string_view similar) {
    std::string hint;
    if (!similar.empty()) hint = "a similar argument exists: '" + std::string(similar) + "'";
    return Internals::error(level_, "unexpected argument '" + lossy_utf8(shown) + "' found", hint, true);
  }

  // "help" is checked before the defined names whenever subcommands exist, so a user subcommand
  // named "help" is never reached this way.
  std::optional<Outcome> subcommand(std::string_view word, Matches& matches) {
    if (word == "help" && Internals::has_help_subcommand(command())) return help_subcommand();
    const Command* sub = Internals::find_subcommand(command(), word);
    if (sub == nullptr) {
      if (!is_valid_utf8(word))
        return Internals::error(level_, "invalid UTF-8 was detected in one or more arguments", {}, true);
      std::vector<std::string> names;
      for (const Command& candidate : command().subcommands_) {
        names.push_back(candidate.name_);
        for (const std::string& alias : candidate.aliases_) names.push_back(alias);
      }
      names.push_back("help");
      std::string similar = most_similar(word, names);
      std::string hint = similar.empty() ? "" : "a similar subcommand exists: '" + similar + "'";
      // `word` can be printed unconverted because the UTF-8 check above has already passed.
      return Internals::error(level_, "unrecognized subcommand '" + std::string(word) + "'", hint, true);
    }

    // The child level starts with this level's global options, so they are accepted after the
    // subcommand name.
    Level child_level = Internals::make_level(*sub, &level_, bin_name_);
    auto child = std::make_shared<Matches::Subcommand>();
    child->name = sub->name_;
    if (auto stop = LevelParser(child_level, bin_name_, words_, position_).run(child->matches)) return stop;

    // Global options given after the subcommand count at this level too (the
    // later occurrence wins); those given before it reach the subcommand.
    for (const LevelArg& entry : level_.args) {
      if (!entry.arg->global_) continue;
      const std::string& id = entry.arg->id_;
      auto below = child->matches.values_.find(id);
      bool given_below = below != child->matches.values_.end() && below->second.from_command_line;
      auto here = matches.values_.find(id);
      bool given_here = here != matches.values_.end() && here->second.from_command_line;
      // For example, with "prog -v sub -v=x", the value given below replaces this level's entry.
      // With "prog -v=x sub", the value is copied into the subcommand and into every level nested
      // under it.
      if (given_below) {
        matches.values_[id] = below->second;
      } else if (given_here) {
        copy_down(child->matches, id, here->second);
      }
    }
    matches.subcommand_ = std::move(child);
    return std::nullopt;
  }

  // Recurses through the whole chain of matched subcommands, overwriting each level's entry.
  static void copy_down(Matches& matches, const std::string& id, const Matches::Entry& entry) {
    matches.values_[id] = entry;
    if (matches.subcommand_) copy_down(matches.subcommand_->matches, id, entry);
  }

  // `help` followed by subcommand names: the long help of the named command.
  Outcome help_subcommand() {
    // Each name moves `target` one level down and consumes its word. So "help a b" gives the long
    // help of "a b", and "help" alone gives the long help of the current level.
    Level target = level_;
    for (; position_ < words_.size(); ++position_) {
      std::string_view name = words_[position_];
      const Command* sub = nullptr;
      if (name == "help" && Internals::has_help_subcommand(*target.command)) {
        sub = &Internals::help_subcommand();
      } else {
        sub = Internals::find_subcommand(*target.command, name);
      }
      if (sub == nullptr)
        return Internals::error(target, "unrecognized subcommand '" + lossy_utf8(name) + "'", {}, true);
      target = Internals::make_level(*sub, &target, bin_name_);
    }
    return Internals::help(target, /*long_form=*/true, Stream::Stdout, 0);
  }

  std::optional<Outcome> finish(Matches& matches) {
    // This check comes before the required-option check, so a missing subcommand is reported even
    // when options are also missing.
    if (command().subcommand_required_ && !matches.subcommand_) {
      std::string names;
      for (const Command& sub : command().subcommands_) {
        names += (names.empty() ? "" : ", ") + sub.name_;
        // The listed names include hidden aliases.
        for (const std::string& alias : sub.aliases_) names += ", " + alias;
      }
      if (Internals::has_help_subcommand(command())) names += (names.empty() ? "" : ", ") + std::string("help");
      return Internals::error(level_,
                              "'" + level_.usage_name + "' requires a subcommand but one was not provided\n" +
                                  "  [subcommands: " + names + "]",
                              {}, true);
    }

    std::string missing;
    for (const LevelArg& entry : level_.args) {
      // Defaults are filled only after this check, so a default never satisfies a required option.
      if (!entry.arg->required_ || matches.contains(entry.arg->id_)) continue;
      missing += "\n  " + Internals::arg_display(*entry.arg);
    }
    if (!missing.empty()) {
      // Listed in definition order, which is the display order for required
      // options of one command.
      return Internals::error(level_, "the following required arguments were not provided:" + missing, {},
                              true);
    }

    for (const LevelArg& entry : level_.args) {
      const Arg& arg = *entry.arg;
      // Help and version options are skipped, as are options already present. Absent flags become
      // `false`.
      if (arg.action_ != Arg::Action::Value || matches.contains(arg.id_)) continue;
      if (arg.kind_ == Arg::Kind::Flag) {
        matches.values_[arg.id_].values.assign(1, false);
      } else if (arg.default_) {
        auto value = convert(arg, *arg.default_);
        // A default the program wrote that its own parser refuses is a
        // definition bug; report it like a value the user gave.
        if (!value) return value_error(arg, *arg.default_, value.error());
        matches.values_[arg.id_].values.assign(1, std::move(*value));
      }
    }
    return std::nullopt;
  }

  const Level& level_;
  std::string_view bin_name_;
  std::span<const std::string> words_;
  std::size_t& position_;
};

ParseResult Internals::parse(const Command& top, std::string_view bin_name, std::span<const std::string> words) {
  Level level = make_level(top, nullptr, bin_name);
  // An empty word list returns the short help on stderr with status 2 only when this setting is
  // on. Otherwise it parses normally, and required checks may then fail.
  if (words.empty() && top.help_without_arguments_) return help(level, /*long_form=*/false, Stream::Stderr, 2);
  Matches matches;
  std::size_t position = 0;
  if (auto stop = LevelParser(level, bin_name, words, position).run(matches)) return std::move(*stop);
  return matches;
}

ParseResult Command::parse(std::span<const std::string> words) const {
  return Internals::parse(*this, bin_name_.empty() ? name_ : bin_name_, words);
}

// This stores the derived program name in `bin_name_`, so later `parse`, `error` and `render_help`
// calls use it too. A path without a usable last component keeps the earlier name.
ParseResult Command::parse_process_arguments(std::span<const std::string> argv) {
  if (argv.empty()) return parse(argv);
  if (auto name = program_name_from_path(argv.front())) bin_name_ = *name;
  return parse(argv.subspan(1));
}

}  // namespace cmdline
