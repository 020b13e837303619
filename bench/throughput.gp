# MB/s against request size, ivadi-serve and the raw responder, from the data
# that ivadi-bench writes. Called by make bench:
#   gnuplot -e "datafile='DAT'; outfile='PNG'; cores='N'" bench/throughput.gp
set terminal pngcairo size 900,560 font ",11"
set output outfile
set title "Read throughput over a UNIX socket link (" . cores . " cores)"
set xlabel "request size"
set ylabel "MB/s (median of rounds)"
set logscale x 2
set logscale y 10
set grid xtics ytics mytics
set key top left
set xrange [256:2147483648]
set yrange [*:*]
plot datafile index 0 using 1:2:xtic(4) with linespoints lw 2 pt 7 lc rgb "#1f77b4" title "ivadi-serve, sequential", \
     datafile index 0 using 1:3 with linespoints lw 2 pt 5 dt 2 lc rgb "#ff7f0e" title "raw responder, sequential", \
     datafile index 1 using 1:2 with points pt 9 ps 1.8 lc rgb "#1f77b4" title "ivadi-serve, random 4 KiB", \
     datafile index 1 using 1:3 with points pt 11 ps 1.8 lc rgb "#ff7f0e" title "raw responder, random 4 KiB"
