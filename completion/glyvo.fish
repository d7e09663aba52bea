# fish completion for glyvo: its flags, short and long, and any file for the
# argument. A flag is one line.
complete -c glyvo -s h -l help -d 'Display the usage'
complete -c glyvo -s v -l version -d 'Display the version number'
complete -c glyvo -s l -l license -d 'Display the licence'
complete -c glyvo -s t -l html -d 'Output HTML entities'
complete -c glyvo -s i -l inform -d 'Output Inform escapes'
complete -c glyvo -s d -l dos -d 'Re-encode Latin-1 into code page 850'
complete -c glyvo -s w -l win -d 'Re-encode code page 850 into Latin-1'
complete -c glyvo -s u -l utf8 -d 'The text is UTF-8 where it would otherwise be Latin-1'
