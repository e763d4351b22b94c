package demo

/* A block comment. */
class Point(val x: Int, val y: Int) {
    fun norm(): Double = Math.sqrt((x * x + y * y).toDouble())
}

fun main() {
    val p = Point(3, 4)
    println("norm=${p.norm()} x=$p")
}

data class User(val name: String, val age: Int = 0)

val nobody: User? = null

fun describe(u: User): String = when {
    u == null -> "nobody"
    u.age > 17 -> """adult ${u.name}"""
    else -> "minor"
}
