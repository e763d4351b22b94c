# A class.
class Greeter
  def initialize(name)
    @name = name
  end

  def greet
    text = <<~EOS
      Hello
    EOS
    puts "Hi, #{@name}!"
    :done
  end
end
