package demo

/* A block comment. */
class Point(val x: Int, val y: Int) {
    fun norm(): Double = Math.sqrt((x * x + y * y).toDouble())
}

fun main() {
    val p = Point(3, 4)
    println("norm=${p.norm()} x=$p")
}
