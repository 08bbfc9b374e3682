# fish completion for wev: the five flags, the search term, then a directory.
function __wev_wants_directory
    # True when exactly one positional argument (the term) precedes the cursor.
    set -l words (commandline -opc)
    set -l positional 0
    set -l skip 0
    for w in $words[2..-1]
        if test $skip -eq 1
            set skip 0
        else if contains -- $w -A -B --A --B
            set skip 1
        else if not string match -q -- '-*' $w
            set positional (math $positional + 1)
        end
    end
    test $positional -eq 1
end

complete -c wev -f
complete -c wev -o A -x -d 'Return this many lines after the matching line'
complete -c wev -o B -x -d 'Return this many lines before the matching line'
complete -c wev -o i -d 'Case insensitive search'
complete -c wev -o l -d 'Print filenames with matches'
complete -c wev -o v -d 'Return lines that do not match the search term'
complete -c wev -n __wev_wants_directory -a '(__fish_complete_directories (commandline -ct))'
