# GTKWave's view of a Lumbus trace (LUMBUS_TRACE, lumbus --trace, FT_SetTrace,
# lumbus-module --trace), for modules of any serial number:
#
#   gtkwave -S /usr/share/lumbus-tools/lumbus.tcl run.vcd
#
# For each module of the trace, its scope's name as a comment, then LED[7:0] (1 = lit) and
# SW[7:0] (1 = pressed) in hexadecimal, LED7 and SW7 the high bits, made of its sixteen
# wires; the switches also name the light mode that they choose (the lowest held), through
# the translate filter file lumbus-modes.txt beside this script ("SW5 mode 5 Sweeping
# bar": the lowest switch held and the mode it chooses, English names; GTKWave's Tcl does
# not hand UTF-8 on, and the decoder lumbus gives the Japanese ones; tests/trace/
# check_viewers.py holds each line against worker/LightModes.h). With several modules in
# the trace, the vectors carry the module's name in front (LUMBUS01_LED[7:0]), as its wires
# do.

set lumbus_modes [file join [file dirname [file normalize [info script]]] lumbus-modes.txt]

# The wires of each module: scope -> {LED|SW}{0..7} -> the facility's name.
array set lumbus_wires {}
set lumbus_scopes {}
for {set i 0} {$i < [gtkwave::getNumFacs]} {incr i} {
    set name [gtkwave::getFacName $i]
    set dot [string last . $name]
    if {$dot < 0} {
        continue
    }
    set scope [string range $name 0 [expr {$dot - 1}]]
    set wire [string range $name [expr {$dot + 1}] end]
    # A trace of several modules names the wires SCOPE_LED0..; one of one module, LED0..
    set prefix "[lindex [split $scope .] end]_"
    if {[string first $prefix $wire] == 0} {
        set wire [string range $wire [string length $prefix] end]
    }
    if {![regexp {^(LED|SW)[0-7]$} $wire]} {
        continue
    }
    if {[lsearch -exact $lumbus_scopes $scope] < 0} {
        lappend lumbus_scopes $scope
    }
    set lumbus_wires($scope,$wire) $name
}

# A save file of the vectors: "#{NAME} MSB .. LSB" makes one vector of the bits in that
# order; "@22" is hexadecimal, right-justified; "@2022" adds the translate filter file named
# on the "^1" line before it.
set save ""
foreach scope $lumbus_scopes {
    set label [expr {[llength $lumbus_scopes] > 1 ? "[lindex [split $scope .] end]_" : ""}]
    append save "@200\n-$scope\n"
    foreach line {LED SW} {
        set bits {}
        set whole 1
        foreach bit {7 6 5 4 3 2 1 0} {
            if {![info exists lumbus_wires($scope,$line$bit)]} {
                set whole 0
                break
            }
            lappend bits $lumbus_wires($scope,$line$bit)
        }
        if {!$whole} {
            continue
        }
        if {$line eq "SW"} {
            append save "^1 $lumbus_modes\n@2022\n"
        } else {
            append save "@22\n"
        }
        append save "#{$label$line\[7:0\]} [join $bits { }]\n"
    }
}

if {$save eq ""} {
    puts "lumbus.tcl: no Lumbus module's wires (LED0..LED7, SW0..SW7) in this trace"
} else {
    set channel [file tempfile path lumbus.gtkw]
    puts -nonewline $channel $save
    close $channel
    gtkwave::/File/Read_Save_File $path
    file delete $path
    gtkwave::/Time/Zoom/Zoom_Full
}
