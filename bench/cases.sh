# The benchmark cases, shared by run.sh and identity.sh:
# name; group; mode; wev args; rg args (other terms only where ripgrep's
# classes are Unicode-aware and RE2's are not)
cases=(
  "common literal;big;dir;return;return"
  "rare literal;little;dir;ERANGE;ERANGE"
  "no match;little;dir;zqxjkvbw;zqxjkvbw"
  "context -A2 -B2;little;dir;-A=2 -B=2 ERANGE;-A2 -B2 ERANGE"
  "-l literal;little;files;-l return;-l return"
  "-i literal;regex;dir;-i error;-i error"
  "alternation;regex;dir;ERROR|WARNING|FATAL|PANIC|ABORT;ERROR|WARNING|FATAL|PANIC|ABORT"
  "class regex;regex;dir;[A-Z][a-z]+Error;[A-Z][a-z]+Error"
  "Unicode class;regex;dir;\\p{Greek}+;\\p{Greek}+"
  "-v common word;big;dir;-v the;-v the"
  "stdin literal;stdin;stdin;return;return"
  "stdin regex;stdin;stdin;\\w+_t\\b;(?-u:\\w+_t\\b)"
  "pipe literal;stdin;pipe;Copyright;Copyright"
)
