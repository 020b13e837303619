# SPDX-License-Identifier: MIT
# The plot of make bench, from the data that ivadi-bench and usb_bench.py
# write: MB/s against request size over a UNIX socket link (ivadi-serve and
# the raw responder), and over the emulated USB adapter (ivadi-serve and the
# timing model's ceiling) with each case's ratio to that ceiling.
#   gnuplot -e "datafile='DAT'; usbfile='DAT'; outfile='PNG'; cores='N'" bench/throughput.gp
set terminal pngcairo size 900,1000 font ",11"
set output outfile
set multiplot

set origin 0, 0.45
set size 1, 0.55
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

set origin 0, 0
set size 0.55, 0.45
set title "Over the emulated full-speed USB adapter"
set ylabel "MB/s (median of rounds)"
set xrange [256:2097152]
set logscale y 10
set key bottom right
plot usbfile index 0 using 1:2:xtic(4) with linespoints lw 2 pt 7 lc rgb "#1f77b4" title "ivadi-serve, sequential", \
     usbfile index 0 using 1:3 with linespoints lw 2 pt 5 dt 2 lc rgb "#2ca02c" title "timing model's ceiling"

stats usbfile index 2 using 1:2 nooutput
set origin 0.55, 0
set size 0.45, 0.45
set title sprintf("USB: ratio to the ceiling\nidle wake-ups/s: %.0f, after a quiet second %.1f", STATS_min_x, STATS_min_y)
unset logscale
set xrange [-0.6:4.6]
set yrange [0:*]
set xlabel ""
set ylabel "ivadi-serve / ceiling"
set style fill solid 0.6
set boxwidth 0.6
unset key
plot usbfile index 1 using 1:2:xtic(3) with boxes lc rgb "#1f77b4", \
     0.9 with lines dt 2 lc rgb "#d62728", 0.75 with lines dt 3 lc rgb "#d62728"
unset multiplot
