<html>
<?php
// A comment.
function greet($name) {
    $text = <<<EOT
Hello $name
EOT;
    return "Hi, " . $name . "\n";
}
echo greet('world');
?>
</html>
